// The feature switches of the settings document and their defaults.

const flagDefaults = {
  enableKubectlAlias: true,
  enableKubectlAutocomplete: true,
  enableCopyPasteOnRightClick: true,
  enableBuiltInEditor: true,
  useBundledKubectl: true,
  enableWslSocksListener: true,
  enableActionWheel: true,
  enableRbacViewer: true,
  enableResourceExplorer: true,
  enableKeyboardShortcuts: true,
  modifyKubeconfigFiles: false,
};

export type FeatureFlag = keyof typeof flagDefaults;
export const featureFlagDefaults: Readonly<Record<FeatureFlag, boolean>> = flagDefaults;
export const featureFlags = Object.keys(featureFlagDefaults) as FeatureFlag[];
