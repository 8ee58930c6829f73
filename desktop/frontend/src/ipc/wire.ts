// Records exchanged with the back end, as they travel on the wire (camelCase
// keys; variants marked by their tag key). Optional keys use `?`, keys that
// are always sent but may be null use `| null`.
//
// This file holds the records every area shares and the failure shapes the
// transport reads; each area keeps its own in features/<area>/wire.ts.

export type ErrorCode = "timeout" | "forbidden" | "containerNotStarted" | "noPreviousRun" | "kubeconfigInvalid";

export const errorCodes: readonly ErrorCode[] = ["timeout", "forbidden", "containerNotStarted", "noPreviousRun", "kubeconfigInvalid"];

/** A failed command: a message string, or `{code, message}` for coded errors. */
export type WireCommandError = string | { code: ErrorCode; message: string };

export type KubeconfigSource = { type: "native"; path: string } | { type: "wsl"; distro: string; path: string };
export type KubeconfigSourceRef = KubeconfigSource;

/** Optional arguments of every cluster read: the context to use and a pinned kubeconfig. */
export interface ClusterTarget {
  context: string | null;
  kubeconfigSource?: KubeconfigSource;
}

/** The failure of `settings_set_with_proxy_secrets` (not a plain command error). */
export type SettingsTransactionError =
  { kind: "saveFailed"; message: string } | { kind: "rollbackFailed"; message: string; rollbackErrors: string[] };
