declare const __QUELMAR_DEV_BUILD__: boolean;
