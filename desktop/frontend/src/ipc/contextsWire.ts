// Wire records of the contexts area: the tray, the Kubernetes session, kubeconfig
// discovery and context activation, and proxies.
// Key conventions as in src/ipc/wire.ts.

import type { KubeconfigSource } from "./wire";

export interface TraySetActiveContextArgs {
  contextName: string | null;
  namespaceName: string | null;
  connected: boolean;
}

export interface KubernetesClusterInfo {
  name: string;
  server: string;
  proxyUrl: string | null;
}

export interface ExecCredentialDescription {
  fingerprint: string;
  contextName: string;
  userName: string;
  sourceFile: string;
  resolvedSourceFile: string;
  executionEnvironment: string;
  configuredCommand: string | null;
  configuredArguments: string[];
  effectiveCommand: string;
  effectiveArguments: string[];
  /** Normally {name, value}; other shapes are shown with all their keys. */
  configuredEnvironment: Record<string, unknown>[];
  excludedInheritedEnvironment: string[];
  apiVersion: string | null;
  interactiveMode: string | null;
  provideClusterInfo: boolean;
}

export interface ExecCredentialPreflight {
  requiresConfirmation: boolean;
  credential: ExecCredentialDescription | null;
}

export type DiscoveredAuthType = { type: "certOrToken" } | { type: "execBased"; command: string };

export interface DiscoveredContext {
  name: string;
  clusterName: string;
  clusterServer: string;
  source: KubeconfigSource;
  authType: DiscoveredAuthType;
  clusterProxyUrl: string | null;
}

export type WslMode = "cached" | "reprobeExisting" | "fullRescan" | "localOnly";

/** A listed kubeconfig file that exists but does not read, with the reader's text. */
export interface UnreadableKubeconfig {
  path: string;
  error: string;
}

export interface DiscoveryResult {
  contexts: DiscoveredContext[];
  wslProbeStarted: boolean;
  servedFromCache: boolean;
  /** Empty when the list was served from the cache. */
  unreadableFiles?: UnreadableKubeconfig[];
}

export interface ContextActivationResult {
  kubeconfigPath: string;
  proxySetup: ProxySetupReport;
}

export type ContextProxyPlan =
  | { mode: "deferred" }
  | { mode: "none" }
  | { mode: "directSocks" }
  | {
      mode: "httpHeaders";
      headers: { name: string; value: string }[];
      expectedUpstream: string | null;
      enableWslListener: boolean;
    }
  | {
      mode: "sshSocks";
      localPort: number;
      sshHost: string;
      sshPort: number;
      sshUsername: string;
      sshPassword: string | null;
      sshPrivateKeyPath: string | null;
      useProxyDns: boolean;
      enableWslListener: boolean;
    }
  | { mode: "invalid"; message: string };

export interface ProxySetupReport {
  kind: "none" | "directSocks" | "httpHeaders" | "socks";
  status: "settled" | "deferred" | "error";
  message: string | null;
}

export interface SshHostKeyDescription {
  host: string;
  port: number;
  algorithm: string;
  fingerprint: string;
  previousFingerprint: string | null;
  reason: "firstUse" | "changed";
  knownHostsFile: string;
}

export interface SshHostKeyPreflight {
  requiresConfirmation: boolean;
  hostKey: SshHostKeyDescription;
}
