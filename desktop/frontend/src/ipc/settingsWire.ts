// Wire records of settings, shell profiles and proxy secrets.
// Key conventions as in src/ipc/wire.ts.

import type { KubeconfigSourceRef } from "./wire";

export type ShellType = "bash" | "zsh" | "fish" | "powershell" | "wsl";

export interface ShellProfile {
  id: string;
  shellType: ShellType;
  name: string;
  executable: string;
  version: string;
  path: string;
  workingDirectory?: string;
  environmentVariables?: Record<string, string>;
  distribution?: string;
}

export interface KubernetesContextSocksProxySettings {
  useSshTunnel?: boolean;
  socksProxyUrl: string;
  socksProxyPort?: number;
  socksProxyUsername: string;
  socksProxyPrivateKeyPath?: string;
  socksProxyPassword?: string;
  useProxyDns?: boolean;
}

export interface KubernetesContextProxyHeader {
  id: string;
  name: string;
  value?: string;
  isSecret: boolean;
}

export interface KubernetesContextHttpProxySettings {
  proxyHeaders: KubernetesContextProxyHeader[];
  upstreamProxyOrigin?: string;
}

export interface KubernetesContextSettings {
  contextName: string;
  source: KubeconfigSourceRef;
  kubernetesContextSocksProxySettings: KubernetesContextSocksProxySettings;
  kubernetesContextHttpProxySettings?: KubernetesContextHttpProxySettings;
}

export interface HiddenKubernetesContext {
  source: KubeconfigSourceRef;
  contextName: string;
}

export interface PersistedActiveContext {
  source: KubeconfigSourceRef;
  contextName: string;
  namespace?: string;
  sourceCurrentContext?: string;
}

export interface AppSettings {
  enableKubectlAlias: boolean;
  enableKubectlAutocomplete: boolean;
  enableCopyPasteOnRightClick: boolean;
  enableBuiltInEditor: boolean;
  useBundledKubectl: boolean;
  enableWslSocksListener: boolean;
  enableActionWheel: boolean;
  enableRbacViewer: boolean;
  enableResourceExplorer: boolean;
  enableKeyboardShortcuts: boolean;
  modifyKubeconfigFiles: boolean;
  kubernetesSavableContextsSetting: KubernetesContextSettings[];
  shellProfiles?: ShellProfile[];
  defaultShellId?: string;
  lastSeenWhatsNewVersion?: string;
  customKubeconfigPaths: string[];
  hiddenKubernetesContexts: HiddenKubernetesContext[];
  lastActiveContext?: PersistedActiveContext;
  reporterName?: string;
  reporterEmail?: string;
  hasSeenGuide: boolean;
  hasSeenKnownIssues: boolean;
  recentShellProfileIds: string[];
  actionWheelPins: string[];
  debugMode: boolean;
}

export interface SettingsLoadWarning {
  resetFields: string[];
  resetAll: boolean;
  backupPath: string | null;
}

export interface StartupMetadataUpdate {
  lastSeenWhatsNewVersion?: string;
  hasSeenGuide?: boolean;
  hasSeenKnownIssues?: boolean;
}

export type ProxySecretRef =
  | { kind: "socksPassword"; contextName: string; source: KubeconfigSourceRef }
  | { kind: "httpHeader"; contextName: string; headerId: string; source: KubeconfigSourceRef };

export interface ProxySecretChange {
  secret: ProxySecretRef;
  value: string | null;
}
