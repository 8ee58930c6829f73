export * from "./bridge";
export * from "./errors";
export * from "./commands";
export * from "./events";
export * from "./catalogue";
export * as shell from "./shell";
export type * from "./types";
export { errorCodes } from "./types";
