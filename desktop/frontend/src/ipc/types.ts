// Records exchanged with the back end, as they travel on the wire (camelCase
// keys; variants marked by their tag key). Optional keys use `?`, keys that
// are always sent but may be null use `| null`.

// ---- shared -------------------------------------------------------------

export type ErrorCode = "timeout" | "forbidden" | "containerNotStarted" | "noPreviousRun" | "kubeconfigInvalid";

export const errorCodes: readonly ErrorCode[] = [
  "timeout",
  "forbidden",
  "containerNotStarted",
  "noPreviousRun",
  "kubeconfigInvalid",
];

/** A failed command: a message string, or `{code, message}` for coded errors. */
export type WireCommandError = string | { code: ErrorCode; message: string };

export type KubeconfigSource = { type: "native"; path: string } | { type: "wsl"; distro: string; path: string };
export type KubeconfigSourceRef = KubeconfigSource;

// ---- application shell ---------------------------------------------------

export interface TraySetActiveContextArgs {
  contextName: string | null;
  namespaceName: string | null;
  connected: boolean;
}

// ---- settings and secrets ------------------------------------------------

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

/** The failure of `settings_set_with_proxy_secrets` (not a plain command error). */
export type SettingsTransactionError =
  | { kind: "saveFailed"; message: string }
  | { kind: "rollbackFailed"; message: string; rollbackErrors: string[] };

// ---- kubernetes session --------------------------------------------------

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
  configuredCommand: string;
  configuredArguments: string[];
  effectiveCommand: string;
  effectiveArguments: string[];
  configuredEnvironment: { name: string; value: string }[];
  excludedInheritedEnvironment: string[];
  apiVersion: string;
  interactiveMode: string;
  provideClusterInfo: boolean;
}

export interface ExecCredentialPreflight {
  requiresConfirmation: boolean;
  credential: ExecCredentialDescription | null;
}

// ---- kubeconfig management -----------------------------------------------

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

export interface DiscoveryResult {
  contexts: DiscoveredContext[];
  wslProbeStarted: boolean;
  servedFromCache: boolean;
}

export interface ContextActivationResult {
  kubeconfigPath: string;
  proxySetup: ProxySetupReport;
}

export interface KubeconfigEditorFile {
  path: string;
  content: string;
  sha256: string;
  isWsl: boolean;
  isWritable: boolean;
}

export type KubeconfigEditorWriteResult =
  | { outcome: "written"; sha256: string; backupPath: string | null }
  | { outcome: "conflict"; diskSha256: string };

export interface KubeconfigPathCheck {
  path: string;
  exists: boolean;
}

// ---- proxies -------------------------------------------------------------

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

// ---- RBAC ----------------------------------------------------------------

/** Optional arguments of every cluster read: the context to use and a pinned kubeconfig. */
export interface ClusterTarget {
  context: string | null;
  kubeconfigSource?: KubeconfigSource;
}

export interface RbacList<T> {
  items: T[];
  truncated: boolean;
  limit: number;
  stopReason?: string;
}

export interface RoleSummary {
  name: string;
  namespace: string;
  ruleCount: number;
}
export interface ClusterRoleSummary {
  name: string;
  ruleCount: number;
  aggregated: boolean;
}
export interface RoleRefDto {
  apiGroup: string;
  kind: string;
  name: string;
}
export interface SubjectDto {
  kind: string;
  name: string;
  namespace?: string;
  apiGroup?: string;
}
export interface RoleBindingSummary {
  name: string;
  namespace: string;
  roleRef: RoleRefDto;
  subjects: SubjectDto[];
}
export interface ClusterRoleBindingSummary {
  name: string;
  roleRef: RoleRefDto;
  subjects: SubjectDto[];
}
export interface ServiceAccountSummary {
  name: string;
  namespace: string;
}
export interface DiscoveredSubjects {
  users: string[];
  groups: string[];
  truncated: boolean;
  limit: number;
  stopReason?: string;
}
export interface ApiResourceSummary {
  group: string;
  version: string;
  kind: string;
  name: string;
  namespaced: boolean;
  supportedVerbs: string[];
}
export interface PolicyRuleDto {
  verbs: string[];
  apiGroups: string[];
  resources: string[];
  resourceNames: string[];
  nonResourceUrls: string[];
}
export interface RuleSource {
  bindingKind: string;
  bindingName: string;
  bindingNamespace?: string;
  roleKind: string;
  roleName: string;
}
export interface MatchingBinding {
  kind: "RoleBinding" | "ClusterRoleBinding";
  name: string;
  namespace?: string;
  roleRef: RoleRefDto;
  roleRules: PolicyRuleDto[];
  resolutionError?: string;
  via?: string;
}
export interface SourcedRule extends PolicyRuleDto {
  source: RuleSource;
}
export interface SubjectPermissions {
  bindings: MatchingBinding[];
  rules: SourcedRule[];
  truncated: boolean;
  stopReason?: string;
}
export type SubjectKind = "ServiceAccount" | "User" | "Group";
export interface WhoCanAccessRequest extends ClusterTarget {
  group: string;
  resource: string;
  verb: string;
  targetNamespace: string | null;
  namespaced: boolean;
  requestId: string;
}
export interface SubjectAccessResult {
  kind: string;
  name: string;
  namespace?: string;
  allowed: boolean;
  denied: boolean;
  reason?: string;
  error?: string;
}
export interface WhoCanAccessResult {
  results: SubjectAccessResult[];
  evaluatedSubjects: number;
  totalSubjects: number;
  truncated: boolean;
  inventoryTruncated: boolean;
  stopReason?: string;
}
export interface MatrixRequest extends ClusterTarget {
  subjectKind: "Self" | SubjectKind;
  subjectName: string;
  subjectNamespace: string | null;
  targetNamespace: string | null;
  requestId: string;
}
export interface MatrixStart {
  sessionId: string;
  resources: ApiResourceSummary[];
  totalCells: number;
  inventoryTruncated: boolean;
}
export interface AccessCell {
  allowed: boolean;
  denied: boolean;
  reason?: string;
  error?: string;
}
export interface MatrixCell {
  resourceIndex: number;
  verb: string;
  result: AccessCell;
}
export interface MatrixBatch {
  cells: MatrixCell[];
  evaluatedCells: number;
  errorCells: number;
  hasPending: boolean;
  stopReason: string | null;
  requiresRefresh: boolean;
}

// ---- resource explorer ---------------------------------------------------

export type ExplorerCategory =
  | "Workloads"
  | "Network"
  | "Config"
  | "Storage"
  | "Access Control"
  | "Cluster"
  | "Custom Resources";

export interface ExplorerKind {
  group: string;
  version: string;
  kind: string;
  plural: string;
  namespaced: boolean;
  category: ExplorerCategory;
}
export interface ExplorerKindList {
  items: ExplorerKind[];
  truncated: boolean;
}
export interface ExplorerKindRef {
  group: string;
  version: string;
  kind: string;
  plural: string;
}
export interface ExplorerListRequest {
  kind: ExplorerKindRef;
  namespace: string | null;
  labelSelector: string | null;
  fieldSelector: string | null;
  pageSize: number | null;
  continueToken: string | null;
}
export interface ExplorerColumn {
  name: string;
  type: string;
  format: string;
  description: string;
  priority: number;
}
export interface ExplorerOwnerRef {
  apiVersion: string;
  kind: string;
  name: string;
  uid: string;
  controller: boolean;
}
export interface ExplorerRow {
  uid: string;
  name: string;
  namespace: string | null;
  cells: string[];
  labels: Record<string, string>;
  ownerReferences: ExplorerOwnerRef[];
  creationTimestamp: string;
}
export interface ExplorerList {
  columns: ExplorerColumn[];
  rows: ExplorerRow[];
  continueToken: string | null;
  remainingItemCount: number | null;
}
export interface ExplorerObjectRequest {
  kind: ExplorerKindRef;
  namespace: string | null;
  name: string;
}
export interface ExplorerObject {
  object: unknown;
  yaml: string;
}
export interface RevealedSecretValue {
  text: string | null;
  byteLength: number;
}
export interface ExplorerEvent {
  type: string;
  reason: string;
  message: string;
  count: number;
  lastSeen: string | null;
  source: string;
}
export interface RelatedResource {
  kind: string;
  name: string;
  namespace: string | null;
  group: string;
  version: string;
  plural: string | null;
}
export interface RelatedGroup {
  title: string;
  empty: string;
  items: RelatedResource[];
}
export interface RelatedResources {
  owners: RelatedResource[];
  children: RelatedResource[];
  groups: RelatedGroup[];
  truncated: boolean;
}
export interface LogContainer {
  name: string;
  init: boolean;
  state: "waiting" | "running" | "terminated" | "unknown";
  reason: string | null;
  restartCount: number;
  hasPrevious: boolean;
}
export interface LogPod {
  name: string;
  namespace: string;
  phase: string;
  ready: boolean;
  restarts: number;
  containers: LogContainer[];
  defaultContainer: string | null;
}
export interface LogTargets {
  pods: LogPod[];
  truncated: boolean;
}
export interface PodLogRequest {
  namespace: string;
  pod: string;
  container: string | null;
  previous: boolean;
  tailLines: number;
}
export interface PodLogSnapshot {
  lines: string[];
  truncated: boolean;
}
export type PodLogEvent = { type: "lines"; lines: string[] } | { type: "ended"; reason: string };

// ---- terminals and kubectl -----------------------------------------------

export interface BundledKubectl {
  version: string | null;
  available: boolean;
}
export interface ToolsStatus {
  bundledKubectl: BundledKubectl;
  wslKubectl: null;
}
export interface PtySpawnArgs {
  file: string;
  args: string[];
  cols: number;
  rows: number;
  name: string | null;
  cwd: string | null;
  env: Record<string, string> | null;
  terminalId: string | null;
  enableBuiltInEditor: boolean | null;
  useBundledKubectl: boolean | null;
  distribution: string | null;
}
export interface PtyDataPayload {
  pid: number;
  data: number[];
}
export interface PtyExitPayload {
  pid: number;
  exit_code: number;
}
export interface CompletionItem {
  option: string;
  description: string | null;
  isFlag: boolean;
  isFile: boolean;
  isDirectory: boolean;
}
export interface CompletionResult {
  items: CompletionItem[];
  directive: number;
  needsFileCompletion: boolean;
}
export interface ZshAliasDir {
  dir: string;
  userZdotdir: string | null;
}
export interface KubectlEditEventPayload {
  editDataFileContent: string;
  editDataFilePath: string;
  pausedTerminalId: string;
}
export interface PanelStatePanel {
  id: string;
  label: string;
  active: boolean;
}
export interface PanelStateCell {
  label: string | null;
}
export interface PanelState {
  panels: PanelStatePanel[];
  cells: PanelStateCell[];
}
export interface SaveOrCancelEditArgs {
  terminalId: string;
  editDataFilePath: string;
  editDataFileContent: string;
  shouldSaveChanges: boolean;
}

// ---- updates, version policy, feedback -----------------------------------

export interface VersionDecision {
  version: string;
  supported: boolean;
  supportedVersions: string;
  message: string;
  downloadUrl: string;
}
export type VersionPolicyStatus =
  | { kind: "allowed" }
  | { kind: "blocked"; decision: VersionDecision; cached: boolean }
  | { kind: "unavailable" };

export interface SubmitFeedbackArgs {
  summary?: string;
  description?: string;
  type?: "feedback" | "bug";
  context?: { appVersion?: string; os?: string; userAgent?: string };
  reporter?: { name?: string; email?: string };
}
export interface FeedbackSubmitOutcome {
  ok: boolean;
  kind: "success" | "validation" | "rate_limited" | "transient" | "network" | "error";
  message: string;
}
