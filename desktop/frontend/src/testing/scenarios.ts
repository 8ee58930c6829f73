// Scripted back ends for tests and for running the page in a plain browser.

import type { DiscoveredContext } from "../features/contexts/wire";
import { featureFlagDefaults } from "../features/settings/featureFlags";
import type { AppSettings, ShellProfile } from "../features/settings/wire";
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
    pty_spawn: () => nextPty++,
    pty_write: () => null,
    pty_resize: () => null,
    pty_kill: () => null,
    app_request_quit: () => null,
  };
}

/** A first start: nothing seen yet, no shell profiles saved. */
export function firstRunBackend(): MockHandlers {
  return healthyBackend({ settings: defaultAppSettings() });
}

export const browserScenarios: Record<string, () => MockHandlers> = {
  healthy: () => healthyBackend(),
  firstRun: firstRunBackend,
};

export function createMockBridge(handlers: MockHandlers): MockBridge {
  return new MockBridge(handlers);
}
