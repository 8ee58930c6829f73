// Scripted back ends for tests and for running the page in a plain browser.

import type { DiscoveredContext, ExecCredentialDescription } from "../ipc/contextsWire";
import { featureFlagDefaults } from "../features/settings/featureFlags";
import type { AppSettings, ShellProfile } from "../ipc/settingsWire";
import { MockBridge, type MockHandlers } from "./mockBridge";

export const mockAppVersion = "0.6.2";

export function defaultAppSettings(overrides: Partial<AppSettings> = {}): AppSettings {
  return {
    ...featureFlagDefaults,
    kubernetesSavableContextsSetting: [],
    customKubeconfigPaths: [],
    hiddenKubernetesContexts: [],
    hasSeenGuide: false,
    hasSeenKnownIssues: false,
    recentShellProfileIds: [],
    actionWheelPins: [],
    debugMode: false,
    ...overrides,
  };
}

export const bashProfile: ShellProfile = {
  id: "profile-bash",
  shellType: "bash",
  name: "Bash",
  executable: "bash",
  version: "5.2",
  path: "/usr/bin/bash",
};

export function discoveredContext(name: string, overrides: Partial<DiscoveredContext> = {}): DiscoveredContext {
  return {
    name,
    clusterName: `${name}-cluster`,
    clusterServer: `https://${name}.example.test:6443`,
    source: { type: "native", path: "/home/user/.kube/config" },
    authType: { type: "certOrToken" },
    clusterProxyUrl: null,
    ...overrides,
  };
}

/** What `inspect_exec_credential` describes of an exec plugin that runs `aws eks get-token` on the host. */
export function execCredential(overrides: Partial<ExecCredentialDescription> = {}): ExecCredentialDescription {
  return {
    fingerprint: "f".repeat(64),
    contextName: "dev",
    userName: "dev-user",
    sourceFile: "/home/user/.kube/config",
    resolvedSourceFile: "/home/user/.kube/config",
    executionEnvironment: "host",
    configuredCommand: "aws",
    configuredArguments: ["eks", "get-token"],
    effectiveCommand: "/usr/bin/aws",
    effectiveArguments: ["eks", "get-token"],
    configuredEnvironment: [],
    excludedInheritedEnvironment: [],
    apiVersion: "client.authentication.k8s.io/v1",
    interactiveMode: "Never",
    provideClusterInfo: false,
    ...overrides,
  };
}

/** Settings of a user who has seen the first-run panels of this version. */
export function returningUserSettings(overrides: Partial<AppSettings> = {}): AppSettings {
  return defaultAppSettings({
    hasSeenGuide: true,
    hasSeenKnownIssues: true,
    lastSeenWhatsNewVersion: mockAppVersion,
    shellProfiles: [bashProfile],
    defaultShellId: bashProfile.id,
    ...overrides,
  });
}

const docs: Record<string, string> = {
  "GUIDE.md":
    "# Guide\n\nWelcome. See [the project page](https://quelmar.example/docs).\n\n## Getting started\n\nOpen a terminal.\n\n### Details\n\nMore.\n\n## Shortcuts\n\n| Keys | Action |\n|---|---|\n| Ctrl + Shift + T | New terminal |\n",
  "WHATSNEW.md": "# What's New\n\n- everything",
  "KNOWNISSUES.md": "# Known issues\n\nNone yet.",
  "THIRD-PARTY-NOTICES.txt": "Notices",
};

/**
 * A back end whose every start-up call succeeds: one context that connects,
 * a returning user with one shell profile, no update, no load warning.
 */
export function healthyBackend(options: { settings?: AppSettings; contexts?: DiscoveredContext[] } = {}): MockHandlers {
  let settings = options.settings ?? returningUserSettings();
  const contexts = options.contexts ?? [discoveredContext("dev")];
  let nextPty = 1;
  return {
    // webview shell
    "plugin:app|version": () => mockAppVersion,
    "plugin:window|show": () => null,
    "plugin:window|set_focus": () => null,
    "plugin:window|minimize": () => null,
    "plugin:window|toggle_maximize": () => null,
    "plugin:window|close": () => null,
    "plugin:window|is_maximized": () => false,
    "plugin:window|is_visible": () => true,
    "plugin:window|is_minimized": () => false,
    "plugin:path|resolve_directory": (a) => `/mock/${String(a.directory).toLowerCase()}`,
    "plugin:path|resolve": (a) => `/mock/${String(a.directory).toLowerCase()}/${String(a.path)}`,
    "plugin:fs|exists": () => true,
    "plugin:fs|mkdir": () => null,
    "plugin:fs|read_text_file": (a) => {
      const name = String(a.path).split("/").pop() ?? "";
      if (!(name in docs)) throw new Error(`failed to open file at path: ${String(a.path)}`);
      return docs[name];
    },
    "plugin:opener|open_path": () => null,
    "plugin:opener|open_url": () => null,
    "plugin:window|start_resize_dragging": () => null,
    "plugin:window|start_dragging": () => null,
    "plugin:process|exit": () => null,
    // back end
    check_app_version: () => ({ kind: "allowed" }),
    updater_check: () => null,
    main_window_restore_maximized: () => null,
    settings_take_load_warning: () => null,
    settings_get: () => settings,
    settings_set: (a) => {
      settings = a.settings as AppSettings;
      return null;
    },
    settings_update_startup_metadata: (a) => {
      settings = { ...settings, ...(a.update as Partial<AppSettings>) };
      return null;
    },
    settings_get_available_shells: () => [{ ...bashProfile, id: "detected-bash" }],
    settings_get_default_shell: () => ({ ...bashProfile, id: "detected-bash" }),
    proxy_secret_get: () => null,
    tray_set_active_context: () => null,
    kubernetes_wrapper_init: () => null,
    get_active_discovered_context: () => contexts[0] ?? null,
    discover_kubeconfigs: () => ({ contexts, wslProbeStarted: false, servedFromCache: false }),
    inspect_exec_credential: () => ({ requiresConfirmation: false, credential: null }),
    kubernetes_wrapper_check_connectivity: () => true,
    kubernetes_wrapper_get_current_context_name: () => contexts[0]?.name ?? "",
    kubernetes_wrapper_get_current_namespace_name: () => "default",
    resource_explorer_list_kinds: () => ({ items: [], truncated: false }),
    resource_explorer_list: () => ({ columns: [], rows: [], continueToken: null, remainingItemCount: null }),
    cancel_resource_explorer_operation: () => null,
    kvelm_write_panel_state: () => null,
    get_snapshot_kubeconfig_path: () => snapshotKubeconfigPath,
    get_kvelm_state_file_path: () => kvelmStateFilePath,
    pty_spawn: () => nextPty++,
    pty_write: () => null,
    pty_resize: () => null,
    pty_kill: () => null,
    pty_set_output_paused: () => null,
    save_or_cancel_edit_in_terminal: () => null,
    app_request_quit: () => null,
  };
}

export const snapshotKubeconfigPath = "/home/dev/.local/share/io.quelmar.ide/active-kubeconfig.yaml";
export const kvelmStateFilePath = "/home/dev/.local/share/io.quelmar.ide/kvelm-panels.json";

/**
 * The session behind the sidebars: the contexts' names, a current context and
 * namespace that follow the page's switches, and proxy set-ups that settle.
 */
export function sessionBackend(contexts: DiscoveredContext[] = [discoveredContext("dev")]): MockHandlers {
  let currentContext = contexts[0]?.name ?? "";
  let currentNamespace = "default";
  return {
    kubernetes_wrapper_reload_config: () => false,
    kubernetes_wrapper_get_context_names: () => [...new Set(contexts.map((c) => c.name))],
    kubernetes_wrapper_get_current_context_name: () => currentContext,
    kubernetes_wrapper_get_namespace_names: () => ["default", "kube-system"],
    kubernetes_wrapper_get_current_namespace_name: () => currentNamespace,
    kubernetes_wrapper_set_current_namespace: (a) => {
      currentNamespace = String(a.namespaceName);
      return null;
    },
    kubernetes_wrapper_get_cluster_by_context_name: (a) => {
      const c = contexts.find((x) => x.name === a.contextName);
      if (!c) throw new Error(`Context '${String(a.contextName)}' not found or has no cluster`);
      return { name: c.clusterName, server: c.clusterServer, proxyUrl: c.clusterProxyUrl };
    },
    begin_context_transaction: () => null,
    cancel_context_transaction: () => null,
    set_active_discovered_context: (a) => {
      currentContext = String(a.contextName);
      return { kubeconfigPath: (a.source as { path: string }).path, proxySetup: { kind: "none", status: "settled", message: null } };
    },
    configure_context_proxy: () => ({ kind: "none", status: "settled", message: null }),
  };
}

/** A first start: nothing seen yet, no shell profiles saved. */
export function firstRunBackend(): MockHandlers {
  return healthyBackend({ settings: defaultAppSettings() });
}

/**
 * A second kubeconfig file whose context "prod" reaches its cluster through an
 * SSH bastion that the user has not confirmed yet.
 */
export function sshBastionBackend(): MockHandlers {
  const second = { type: "native" as const, path: "/home/user/work/second.kubeconfig" };
  const contexts = [discoveredContext("dev"), discoveredContext("prod", { source: second, clusterProxyUrl: "socks5://localhost:1081" })];
  const settings = returningUserSettings({
    kubernetesSavableContextsSetting: [
      {
        contextName: "prod",
        source: second,
        kubernetesContextSocksProxySettings: {
          useSshTunnel: true,
          socksProxyUrl: "bastion.example.test:2222",
          socksProxyUsername: "ops",
        },
      },
    ],
  });
  let trusted = false;
  const session = sessionBackend(contexts);
  const setActive = session.set_active_discovered_context!;
  return {
    ...healthyBackend({ settings, contexts }),
    ...session,
    proxy_secret_get: (a) => ((a.secret as { kind: string }).kind === "socksPassword" ? "pw" : null),
    set_active_discovered_context: (a, b) => {
      const answer = setActive(a, b) as { kubeconfigPath: string };
      const deferred = (a.proxyPlan as { mode: string }).mode === "deferred";
      return { ...answer, proxySetup: { kind: "none", status: deferred ? "deferred" : "settled", message: null } };
    },
    inspect_ssh_host_key: (a) => ({
      requiresConfirmation: !trusted,
      hostKey: {
        host: a.sshHost,
        port: a.sshPort,
        algorithm: "ssh-ed25519",
        fingerprint: "SHA256:Lw2vJ6n0m6mN3v1bq2Qy3p0mV9lN1yX6bq8s4d2QfJk",
        previousFingerprint: null,
        reason: "firstUse",
        knownHostsFile: "/home/user/.local/share/io.quelmar.ide/ssh_known_hosts",
      },
    }),
    trust_ssh_host_key: () => {
      trusted = true;
      return null;
    },
    configure_context_proxy: (a) =>
      (a.proxyPlan as { mode: string }).mode === "sshSocks"
        ? { kind: "socks", status: "settled", message: null }
        : { kind: "none", status: "settled", message: null },
  };
}

export const browserScenarios: Record<string, () => MockHandlers> = {
  healthy: () => ({ ...healthyBackend(), ...sessionBackend() }),
  firstRun: () => ({ ...firstRunBackend(), ...sessionBackend() }),
  sshBastion: sshBastionBackend,
};

export function createMockBridge(handlers: MockHandlers): MockBridge {
  return new MockBridge(handlers);
}
