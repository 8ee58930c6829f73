// One typed wrapper per back-end command. Argument keys are exactly those the
// back end decodes (camelCase); every failure is thrown as a BackendError
// carrying the raw wire error.

import { bridge, type IpcChannel } from "./bridge";
import { BackendError } from "./errors";
import type * as Contexts from "./contextsWire";
import type * as Explorer from "./explorerWire";
import type * as KubeconfigEditor from "./kubeconfigEditorWire";
import type * as Rbac from "./rbacWire";
import type * as Settings from "./settingsWire";
import type * as Terminal from "./terminalWire";
import type * as Updates from "./updatesWire";
import type * as Wire from "./wire";

type NoArgs = Record<string, never>;

/** Every command the page calls: its argument object and its answer. */
export interface CommandMap {
  // application shell
  app_request_quit: [NoArgs, null];
  set_debug_mode: [{ enabled: boolean }, null];
  get_build_id: [NoArgs, string | null];
  main_window_restore_maximized: [NoArgs, null];
  tray_set_active_context: [Contexts.TraySetActiveContextArgs, null];
  // settings and secrets
  settings_get_available_shells: [NoArgs, Settings.ShellProfile[]];
  settings_get_default_shell: [NoArgs, Settings.ShellProfile];
  settings_get_shell_path: [{ shellType: Settings.ShellType }, string | null];
  settings_get_wsl_distributions: [NoArgs, string[]];
  settings_get: [NoArgs, Settings.AppSettings];
  settings_set: [{ settings: Settings.AppSettings }, null];
  settings_set_with_proxy_secrets: [{ settings: Settings.AppSettings; changes: Settings.ProxySecretChange[] }, null];
  settings_take_load_warning: [NoArgs, Settings.SettingsLoadWarning | null];
  settings_update_startup_metadata: [{ update: Settings.StartupMetadataUpdate }, null];
  proxy_secret_get: [{ secret: Settings.ProxySecretRef }, string | null];
  // kubernetes session
  resolve_kubeconfig_for_wsl: [{ windowsPath: string; targetWslDistro: string }, string];
  kubernetes_wrapper_init: [NoArgs, unknown];
  kubernetes_wrapper_reload_config: [NoArgs, boolean];
  kubernetes_wrapper_get_context_names: [NoArgs, string[]];
  kubernetes_wrapper_get_current_context_name: [NoArgs, string];
  kubernetes_wrapper_get_namespace_names: [NoArgs, string[]];
  kubernetes_wrapper_get_current_namespace_name: [NoArgs, string];
  kubernetes_wrapper_set_current_namespace: [{ namespaceName: string }, null];
  kubernetes_wrapper_get_cluster_by_context_name: [{ contextName: string }, Contexts.KubernetesClusterInfo];
  kubernetes_wrapper_check_connectivity: [{ contextName: string | null }, boolean];
  inspect_exec_credential: [{ source: Wire.KubeconfigSource; contextName: string }, Contexts.ExecCredentialPreflight];
  trust_exec_credential: [{ source: Wire.KubeconfigSource; contextName: string; fingerprint: string }, null];
  // kubeconfig management
  get_snapshot_kubeconfig_path: [NoArgs, string];
  discover_kubeconfigs: [{ wslMode: Contexts.WslMode }, Contexts.DiscoveryResult];
  discover_kubeconfigs_preview: [{ customPaths: string[] }, Contexts.DiscoveredContext[]];
  get_active_discovered_context: [NoArgs, Contexts.DiscoveredContext | null];
  set_active_discovered_context: [
    { source: Wire.KubeconfigSource; contextName: string; transactionId: number; proxyPlan: Contexts.ContextProxyPlan },
    Contexts.ContextActivationResult,
  ];
  begin_context_transaction: [{ transactionId: number }, null];
  cancel_context_transaction: [{ transactionId: number }, null];
  test_kubeconfig_connection: [{ source: Wire.KubeconfigSource; contextName: string }, string];
  kubeconfig_editor_read: [{ source: Wire.KubeconfigSource }, KubeconfigEditor.KubeconfigEditorFile];
  kubeconfig_editor_write: [
    { source: Wire.KubeconfigSource; content: string; expectedSha256: string | null; createBackup: boolean },
    KubeconfigEditor.KubeconfigEditorWriteResult,
  ];
  kubeconfig_editor_check_paths: [{ source: Wire.KubeconfigSource; paths: string[] }, KubeconfigEditor.KubeconfigPathCheck[]];
  // proxies
  configure_context_proxy: [
    { transactionId: number; contextName: string; proxyPlan: Contexts.ContextProxyPlan },
    Contexts.ProxySetupReport,
  ];
  inspect_ssh_host_key: [{ sshHost: string; sshPort: number }, Contexts.SshHostKeyPreflight];
  trust_ssh_host_key: [{ sshHost: string; sshPort: number; fingerprint: string; previousFingerprint: string | null }, null];
  get_http_header_proxy_last_error: [NoArgs, string | null];
  // RBAC
  kubernetes_rbac_list_roles: [Wire.ClusterTarget & { namespace: string | null; requestId: string }, Rbac.RbacList<Rbac.RoleSummary>];
  kubernetes_rbac_list_cluster_roles: [Wire.ClusterTarget & { requestId: string }, Rbac.RbacList<Rbac.ClusterRoleSummary>];
  kubernetes_rbac_list_role_bindings: [
    Wire.ClusterTarget & { namespace: string | null; requestId: string },
    Rbac.RbacList<Rbac.RoleBindingSummary>,
  ];
  kubernetes_rbac_list_cluster_role_bindings: [Wire.ClusterTarget & { requestId: string }, Rbac.RbacList<Rbac.ClusterRoleBindingSummary>];
  kubernetes_rbac_list_service_accounts: [
    Wire.ClusterTarget & { namespace: string | null; requestId: string },
    Rbac.RbacList<Rbac.ServiceAccountSummary>,
  ];
  kubernetes_rbac_list_users_and_groups: [Wire.ClusterTarget & { requestId: string }, Rbac.DiscoveredSubjects];
  kubernetes_rbac_list_api_resources: [Wire.ClusterTarget & { requestId: string }, Rbac.RbacList<Rbac.ApiResourceSummary>];
  kubernetes_rbac_aggregate_subject_permissions: [
    Wire.ClusterTarget & {
      kind: Rbac.SubjectKind;
      name: string;
      namespace: string | null;
      requestId: string;
      targetNamespace: string | null;
    },
    Rbac.SubjectPermissions,
  ];
  kubernetes_rbac_who_can_access: [{ request: Rbac.WhoCanAccessRequest }, Rbac.WhoCanAccessResult];
  kubernetes_rbac_who_can_check: [Wire.ClusterTarget & { requestId: string }, Rbac.WhoCanReadiness];
  kubernetes_rbac_matrix_start: [{ request: Rbac.MatrixRequest }, Rbac.MatrixStart];
  kubernetes_rbac_matrix_next: [{ sessionId: string; requestId: string; onProgress: IpcChannel<Rbac.MatrixBatch> }, Rbac.MatrixBatch];
  kubernetes_rbac_matrix_dispose: [{ sessionId: string }, null];
  cancel_rbac_operation: [{ requestId: string }, null];
  // resource explorer
  resource_explorer_list_kinds: [Wire.ClusterTarget & { requestId: string }, Explorer.ExplorerKindList];
  resource_explorer_list: [Wire.ClusterTarget & { request: Explorer.ExplorerListRequest; requestId: string }, Explorer.ExplorerList];
  resource_explorer_get_object: [
    Wire.ClusterTarget & { request: Explorer.ExplorerObjectRequest; includeManagedFields: boolean; requestId: string },
    Explorer.ExplorerObject,
  ];
  resource_explorer_reveal_secret_key: [
    Wire.ClusterTarget & { namespace: string; name: string; key: string; requestId: string },
    Explorer.RevealedSecretValue,
  ];
  resource_explorer_list_events: [
    Wire.ClusterTarget & { namespace: string | null; uid: string; requestId: string },
    Explorer.ExplorerEvent[],
  ];
  resource_explorer_related: [
    Wire.ClusterTarget & { request: Explorer.ExplorerObjectRequest; requestId: string },
    Explorer.RelatedResources,
  ];
  resource_explorer_log_targets: [Wire.ClusterTarget & { request: Explorer.ExplorerObjectRequest; requestId: string }, Explorer.LogTargets];
  resource_explorer_pod_logs: [Wire.ClusterTarget & { request: Explorer.PodLogRequest; requestId: string }, Explorer.PodLogSnapshot];
  resource_explorer_follow_pod_logs: [
    Wire.ClusterTarget & {
      request: Explorer.PodLogRequest;
      streamId: string;
      onEvent: IpcChannel<Explorer.PodLogEvent>;
    },
    null,
  ];
  cancel_resource_explorer_operation: [{ requestId: string }, null];
  cancel_pod_log_stream: [{ streamId: string }, null];
  // terminals and kubectl
  tools_status: [NoArgs, Terminal.ToolsStatus];
  tools_get_bundled_kubectl: [NoArgs, Terminal.BundledKubectl];
  kvelm_write_panel_state: [{ json: string }, null];
  get_kvelm_state_file_path: [NoArgs, string];
  pty_spawn: [Terminal.PtySpawnArgs, number];
  pty_write: [{ pid: number; data: string }, null];
  pty_resize: [{ pid: number; cols: number; rows: number }, null];
  pty_kill: [{ pid: number }, null];
  pty_set_output_paused: [{ pid: number; paused: boolean }, null];
  kubectl_get_completions: [{ commandLine: string; cursorPosition: number }, Terminal.CompletionResult];
  shell_prepare_zsh_alias_dir: [NoArgs, Terminal.ZshAliasDir];
  save_or_cancel_edit_in_terminal: [Terminal.SaveOrCancelEditArgs, null];
  // updates, version policy, feedback
  updater_check: [NoArgs, string | null];
  updater_install: [NoArgs, null];
  check_app_version: [NoArgs, Updates.VersionPolicyStatus];
  submit_feedback: [{ args: Updates.SubmitFeedbackArgs }, Updates.FeedbackSubmitOutcome];
}

export type CommandName = keyof CommandMap;
export type CommandArgs<K extends CommandName> = CommandMap[K][0];
export type CommandResult<K extends CommandName> = CommandMap[K][1];

type ArgList<K extends CommandName> = CommandArgs<K> extends NoArgs ? [] : [CommandArgs<K>];

/** Calls a command; a rejection becomes a BackendError with the raw wire error. */
export async function invokeCommand<K extends CommandName>(cmd: K, ...args: ArgList<K>): Promise<CommandResult<K>> {
  try {
    return (await bridge().invoke(cmd, (args[0] ?? {}) as Record<string, unknown>)) as CommandResult<K>;
  } catch (raw) {
    throw raw instanceof BackendError ? raw : new BackendError(cmd, raw);
  }
}

/** The typed wrapper of one command; `command` is the name it sends. */
export interface CommandWrapper<K extends CommandName> {
  (...args: ArgList<K>): Promise<CommandResult<K>>;
  readonly command: K;
}

// Marked free of side effects so that the bundler drops the wrappers the page
// never calls.
/* @__NO_SIDE_EFFECTS__ */
function c<K extends CommandName>(cmd: K): CommandWrapper<K> {
  const wrapper = (...args: ArgList<K>): Promise<CommandResult<K>> => invokeCommand(cmd, ...args);
  wrapper.command = cmd;
  return wrapper;
}

// application shell
export const appRequestQuit = c("app_request_quit");
export const setDebugMode = c("set_debug_mode");
export const getBuildId = c("get_build_id");
export const mainWindowRestoreMaximized = c("main_window_restore_maximized");
export const traySetActiveContext = c("tray_set_active_context");
// settings and secrets
export const settingsGetAvailableShells = c("settings_get_available_shells");
export const settingsGetDefaultShell = c("settings_get_default_shell");
export const settingsGetShellPath = c("settings_get_shell_path");
export const settingsGetWslDistributions = c("settings_get_wsl_distributions");
export const settingsGet = c("settings_get");
export const settingsSet = c("settings_set");
export const settingsSetWithProxySecrets = c("settings_set_with_proxy_secrets");
export const settingsTakeLoadWarning = c("settings_take_load_warning");
export const settingsUpdateStartupMetadata = c("settings_update_startup_metadata");
export const proxySecretGet = c("proxy_secret_get");
// kubernetes session
export const resolveKubeconfigForWsl = c("resolve_kubeconfig_for_wsl");
export const kubernetesWrapperInit = c("kubernetes_wrapper_init");
export const kubernetesWrapperReloadConfig = c("kubernetes_wrapper_reload_config");
export const kubernetesWrapperGetContextNames = c("kubernetes_wrapper_get_context_names");
export const kubernetesWrapperGetCurrentContextName = c("kubernetes_wrapper_get_current_context_name");
export const kubernetesWrapperGetNamespaceNames = c("kubernetes_wrapper_get_namespace_names");
export const kubernetesWrapperGetCurrentNamespaceName = c("kubernetes_wrapper_get_current_namespace_name");
export const kubernetesWrapperSetCurrentNamespace = c("kubernetes_wrapper_set_current_namespace");
export const kubernetesWrapperGetClusterByContextName = c("kubernetes_wrapper_get_cluster_by_context_name");
export const kubernetesWrapperCheckConnectivity = c("kubernetes_wrapper_check_connectivity");
export const inspectExecCredential = c("inspect_exec_credential");
export const trustExecCredential = c("trust_exec_credential");
// kubeconfig management
export const getSnapshotKubeconfigPath = c("get_snapshot_kubeconfig_path");
export const discoverKubeconfigs = c("discover_kubeconfigs");
export const discoverKubeconfigsPreview = c("discover_kubeconfigs_preview");
export const getActiveDiscoveredContext = c("get_active_discovered_context");
export const setActiveDiscoveredContext = c("set_active_discovered_context");
export const beginContextTransaction = c("begin_context_transaction");
export const cancelContextTransaction = c("cancel_context_transaction");
export const testKubeconfigConnection = c("test_kubeconfig_connection");
export const kubeconfigEditorRead = c("kubeconfig_editor_read");
export const kubeconfigEditorWrite = c("kubeconfig_editor_write");
export const kubeconfigEditorCheckPaths = c("kubeconfig_editor_check_paths");
// proxies
export const configureContextProxy = c("configure_context_proxy");
export const inspectSshHostKey = c("inspect_ssh_host_key");
export const trustSshHostKey = c("trust_ssh_host_key");
export const getHttpHeaderProxyLastError = c("get_http_header_proxy_last_error");
// RBAC
export const kubernetesRbacListRoles = c("kubernetes_rbac_list_roles");
export const kubernetesRbacListClusterRoles = c("kubernetes_rbac_list_cluster_roles");
export const kubernetesRbacListRoleBindings = c("kubernetes_rbac_list_role_bindings");
export const kubernetesRbacListClusterRoleBindings = c("kubernetes_rbac_list_cluster_role_bindings");
export const kubernetesRbacListServiceAccounts = c("kubernetes_rbac_list_service_accounts");
export const kubernetesRbacListUsersAndGroups = c("kubernetes_rbac_list_users_and_groups");
export const kubernetesRbacListApiResources = c("kubernetes_rbac_list_api_resources");
export const kubernetesRbacAggregateSubjectPermissions = c("kubernetes_rbac_aggregate_subject_permissions");
export const kubernetesRbacWhoCanAccess = c("kubernetes_rbac_who_can_access");
export const kubernetesRbacWhoCanCheck = c("kubernetes_rbac_who_can_check");
export const kubernetesRbacMatrixStart = c("kubernetes_rbac_matrix_start");
export const kubernetesRbacMatrixNext = c("kubernetes_rbac_matrix_next");
export const kubernetesRbacMatrixDispose = c("kubernetes_rbac_matrix_dispose");
export const cancelRbacOperation = c("cancel_rbac_operation");
// resource explorer
export const resourceExplorerListKinds = c("resource_explorer_list_kinds");
export const resourceExplorerList = c("resource_explorer_list");
export const resourceExplorerGetObject = c("resource_explorer_get_object");
export const resourceExplorerRevealSecretKey = c("resource_explorer_reveal_secret_key");
export const resourceExplorerListEvents = c("resource_explorer_list_events");
export const resourceExplorerRelated = c("resource_explorer_related");
export const resourceExplorerLogTargets = c("resource_explorer_log_targets");
export const resourceExplorerPodLogs = c("resource_explorer_pod_logs");
export const resourceExplorerFollowPodLogs = c("resource_explorer_follow_pod_logs");
export const cancelResourceExplorerOperation = c("cancel_resource_explorer_operation");
export const cancelPodLogStream = c("cancel_pod_log_stream");
// terminals and kubectl
export const toolsStatus = c("tools_status");
export const toolsGetBundledKubectl = c("tools_get_bundled_kubectl");
export const kvelmWritePanelState = c("kvelm_write_panel_state");
export const getKvelmStateFilePath = c("get_kvelm_state_file_path");
export const ptySpawn = c("pty_spawn");
export const ptyWrite = c("pty_write");
export const ptyResize = c("pty_resize");
export const ptyKill = c("pty_kill");
export const ptySetOutputPaused = c("pty_set_output_paused");
export const kubectlGetCompletions = c("kubectl_get_completions");
export const shellPrepareZshAliasDir = c("shell_prepare_zsh_alias_dir");
export const saveOrCancelEditInTerminal = c("save_or_cancel_edit_in_terminal");
// updates, version policy, feedback
export const updaterCheck = c("updater_check");
export const updaterInstall = c("updater_install");
export const checkAppVersion = c("check_app_version");
export const submitFeedback = c("submit_feedback");
