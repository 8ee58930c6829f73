import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { getAppState } from "../../store/appStore";
import { MockBridge, type MockHandlers } from "../../testing/mockBridge";
import {
  bashProfile,
  defaultAppSettings,
  discoveredContext,
  execCredential,
  healthyBackend,
  mockAppVersion,
  returningUserSettings,
  sessionBackend,
} from "../../testing/scenarios";
import { createHeadlessTerminalPanel } from "../../testing/terminal";
import { periodicRecheckMs } from "../contexts/connection";
import { switchContext } from "../contexts/contextSwitching";
import type { DiscoveredContext } from "../../ipc/contextsWire";
import { AppRoot } from "./AppRoot";
import { defaultDeps, type AppDeps } from "./deps";

let bridge: MockBridge;

function start(handlers: MockHandlers = {}, deps: Partial<AppDeps> = {}, prepare: (b: MockBridge) => void = () => {}) {
  bridge = new MockBridge({ ...healthyBackend(), ...handlers }).install();
  prepare(bridge);
  render(<AppRoot deps={{ ...defaultDeps, createTerminalPanel: createHeadlessTerminalPanel, ...deps }} />);
  return bridge;
}

const ready = () => screen.findByTestId("app-ready");
// The workbench's chunk is compiled once up front, so no test's waits include that.
beforeAll(async () => {
  await import("./readyPhase");
});
const panelIds = () => getAppState().panels.map((p) => p.id);
afterEach(() => {
  vi.useRealTimers();
});

describe("start-up", () => {
  it("a normal start shows the window and one terminal with the default profile in cell 0", async () => {
    const createTerminalPanel = vi.fn(createHeadlessTerminalPanel);
    start({}, { createTerminalPanel });
    expect(screen.getByTestId("splash-screen")).toBeInTheDocument();
    await ready();
    await waitFor(() => expect(getAppState().cellStacks[0]).toHaveLength(1));
    expect(createTerminalPanel).toHaveBeenCalledWith(bashProfile);
    expect(getAppState().cellStacks[0]).toEqual(panelIds());
    expect(bridge.callsOf("settings_update_startup_metadata")).toEqual([]);
    // the window is shown after the maximized state was restored
    const order = bridge.calls.map((c) => c.cmd);
    expect(order.indexOf("main_window_restore_maximized")).toBeLessThan(order.indexOf("plugin:window|show"));
    expect(order.filter((c) => c === "kubernetes_wrapper_init")).toHaveLength(1);
  });

  it("the window shows the splash screen while the settings are still being read", async () => {
    let held: ReturnType<MockBridge["hold"]> | undefined;
    start({}, {}, (b) => (held = b.hold("settings_get")));
    await waitFor(() => expect(bridge.callsOf("plugin:window|show")).toHaveLength(1));
    expect(held!.calls()).toBe(1);
    expect(screen.getByTestId("splash-screen")).toBeInTheDocument();
    held!.resolve(returningUserSettings());
    await ready();
    expect(bridge.callsOf("plugin:window|show")).toHaveLength(1);
  });

  it.each([
    {
      name: "first start: all three panels, all three marked, no terminal",
      settings: defaultAppSettings(),
      panels: ["guide", "whats-new", "known-issues"],
      update: { hasSeenGuide: true, lastSeenWhatsNewVersion: mockAppVersion, hasSeenKnownIssues: true },
    },
    {
      name: "after an update: only What's New",
      settings: returningUserSettings({ lastSeenWhatsNewVersion: "0.6.1" }),
      panels: ["whats-new"],
      update: { lastSeenWhatsNewVersion: mockAppVersion },
    },
  ])("$name", async ({ settings, panels, update }) => {
    start({ settings_get: () => settings });
    await ready();
    await waitFor(() => expect(bridge.callsOf("settings_update_startup_metadata")).toEqual([{ update }]));
    expect(panelIds()).toEqual(panels);
    expect(getAppState().panels.some((p) => p.type === "Terminal")).toBe(false);
  });

  it("a missing GUIDE.md marks nothing seen, shows no alert, and a terminal opens because no panel opened", async () => {
    start({
      settings_get: () => defaultAppSettings({ shellProfiles: [bashProfile], defaultShellId: bashProfile.id }),
      "plugin:fs|read_text_file": (a) => {
        throw `failed to open file at path: ${String(a.path)}`;
      },
    });
    await ready();
    await waitFor(() => expect(getAppState().panels).toHaveLength(1));
    expect(getAppState().panels[0].type).toBe("Terminal");
    expect(bridge.callsOf("settings_update_startup_metadata")).toEqual([]);
    expect(getAppState().alert).toBeNull();
  });

  it("a terminal that cannot start gives the alert, replacing the settings load warning", async () => {
    start(
      { settings_take_load_warning: () => ({ resetAll: true, resetFields: [], backupPath: null }) },
      { createTerminalPanel: () => Promise.reject(new Error("Failed to start shell")) },
    );
    await waitFor(() => expect(getAppState().alert?.status).toBe("warning"));
    await ready();
    await waitFor(() => expect(getAppState().alert).toEqual({ status: "error", message: "Failed to start shell" }));
  });

  it.each([
    {
      warning: { resetAll: true, resetFields: [], backupPath: null },
      message:
        "Some saved settings could not be read. All settings were reset to their defaults. A copy of the original could not be saved.",
    },
    {
      warning: { resetAll: false, resetFields: ["shellProfiles", "actionWheelPins"], backupPath: "/data/settings.unreadable.json" },
      message:
        "Some saved settings could not be read. These settings were reset to their defaults: shellProfiles, actionWheelPins. The original was saved to /data/settings.unreadable.json.",
    },
  ])("settings load warning: $message", async ({ warning, message }) => {
    start({ settings_take_load_warning: () => warning }, { createTerminalPanel: () => new Promise(() => {}) });
    await waitFor(() => expect(getAppState().alert).toEqual({ status: "warning", infinite: true, message }));
  });

  it("a failing version check keeps the splash until it answers, then shows the gate; the ready phase waits for a retry", async () => {
    let check!: ReturnType<MockBridge["hold"]>;
    start({}, {}, (b) => (check = b.hold("check_app_version")));
    await waitFor(() => expect(check.calls()).toBe(1));
    await waitFor(() => expect(bridge.callsOf("plugin:window|show")).toHaveLength(1));
    expect(screen.getByTestId("splash-screen")).toBeInTheDocument();
    await act(async () => check.reject("service down"));
    await screen.findByTestId("version-policy-gate");
    expect(screen.getByText("Could not complete the startup check. Please retry.")).toBeInTheDocument();
    expect(screen.queryByTestId("menu-file")).toBeNull();
    expect(bridge.callsOf("kubernetes_wrapper_init")).toEqual([]);

    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await waitFor(() => expect(check.calls()).toBe(2));
    await act(async () => check.resolve({ kind: "unavailable" }));
    await ready();
    await waitFor(() => expect(bridge.callsOf("kubernetes_wrapper_init")).toHaveLength(1));
  });

  it("a blocked version shows the gate with the decision", async () => {
    start({
      check_app_version: () => ({
        kind: "blocked",
        cached: true,
        decision: {
          version: "0.6.2",
          supported: false,
          supportedVersions: ">=0.7",
          message: "Please update.",
          downloadUrl: "https://example.test",
        },
      }),
    });
    await screen.findByText("Update required");
    expect(screen.getByText("Please update.")).toBeInTheDocument();
    expect(screen.getByText("This version was previously marked as unsupported. Retry to check again.")).toBeInTheDocument();
  });
});

describe("session bootstrap", () => {
  it.each([
    {
      name: "kubeconfigInvalid is shown",
      error: { code: "kubeconfigInvalid", message: "Could not load kubeconfig '/k': bad" },
      alert: { status: "error", message: "Could not load kubeconfig '/k': bad" },
    },
    { name: "other failures are not", error: "Not initialized", alert: null },
  ])("init failure: $name, and discovery still runs", async ({ error, alert }) => {
    start({ kubernetes_wrapper_init: () => Promise.reject(error) }, { createTerminalPanel: () => new Promise(() => {}) });
    await waitFor(() => expect(getAppState().isDiscovering).toBe(false));
    expect(getAppState().discoveredContexts.map((c) => c.name)).toEqual(["dev"]);
    expect(getAppState().alert).toEqual(alert);
  });

  it("a cached discovery is followed by exactly one local-only discovery", async () => {
    const local = [discoveredContext("dev"), discoveredContext("staging")];
    start({
      discover_kubeconfigs: (a) =>
        a.wslMode === "cached"
          ? { contexts: [discoveredContext("dev")], wslProbeStarted: false, servedFromCache: true }
          : { contexts: local, wslProbeStarted: false, servedFromCache: false },
    });
    await waitFor(() => expect(getAppState().discoveredContexts).toHaveLength(2));
    expect(bridge.callsOf("discover_kubeconfigs")).toEqual([{ wslMode: "cached" }, { wslMode: "localOnly" }]);
    expect(bridge.callsOf("get_active_discovered_context")).toHaveLength(3);
  });

  it("a failed discovery ends the discovering state and shows nothing", async () => {
    start({ discover_kubeconfigs: () => Promise.reject("boom") }, { createTerminalPanel: () => new Promise(() => {}) });
    await ready();
    await waitFor(() => expect(getAppState().isDiscovering).toBe(false));
    expect(getAppState().isDiscoveringWsl).toBe(false);
    expect(getAppState().alert).toBeNull();
  });

  it("refreshes saved shell versions from a new detection", async () => {
    start({
      settings_get: () => returningUserSettings({ shellProfiles: [{ ...bashProfile, version: "5.1", path: "/USR/bin/bash" }] }),
      settings_get_available_shells: () => [{ ...bashProfile, id: "new", version: "5.2" }],
    });
    await waitFor(() => expect(getAppState().shellProfiles[0]?.version).toBe("5.2"));
    await waitFor(() => expect(bridge.callsOf("settings_set")).toHaveLength(1));
    const saved = bridge.callsOf("settings_set")[0].settings as { shellProfiles: { id: string; version: string }[] };
    expect(saved.shellProfiles).toEqual([expect.objectContaining({ id: bashProfile.id, version: "5.2" })]);
  });
});

describe("kubeconfig events", () => {
  it("one write-failure warning per file label per page load", async () => {
    start();
    await ready();
    await waitFor(() => expect(getAppState().activeDiscoveredContext?.name).toBe("dev"));
    await waitFor(() => expect(bridge.listenerCount("kubeconfig-write-failed")).toBe(1));
    const message = (label: string) =>
      `Could not save the change to ${label} - the file may be read-only. Quelmar and its terminals use the new selection, but the file was not updated.`;
    act(() => bridge.emit("kubeconfig-write-failed"));
    expect(getAppState().alert).toEqual({ status: "warning", infinite: true, message: message("/home/user/.kube/config") });
    act(() => getAppState().setAlert(null));
    act(() => bridge.emit("kubeconfig-write-failed"));
    expect(getAppState().alert).toBeNull();
    act(() =>
      getAppState().setActiveDiscoveredContext(
        discoveredContext("wsl", { source: { type: "wsl", distro: "Ubuntu", path: "/home/u/.kube/config" } }),
      ),
    );
    act(() => bridge.emit("kubeconfig-write-failed"));
    expect(getAppState().alert?.message).toBe(message("Ubuntu:/home/u/.kube/config"));
  });

  it.each([
    { event: "kubeconfig-watcher-failed", prefix: "kubeconfig watcher failed to start: " },
    { event: "kubectl-edit-watcher-failed", prefix: "kubectl edit watcher failed to start: " },
  ])("$event shows a lasting error alert", async ({ event, prefix }) => {
    start();
    await waitFor(() => expect(bridge.listenerCount(event)).toBe(1));
    act(() => bridge.emit(event, "inotify limit"));
    expect(getAppState().alert).toEqual({ status: "error", infinite: true, message: `${prefix}inotify limit` });
  });

  it("a burst of kubeconfig-changed events gives one discovery, 500 ms after the last", async () => {
    start();
    await ready();
    await waitFor(() => expect(bridge.listenerCount("kubeconfig-changed")).toBe(1));
    await waitFor(() => expect(getAppState().isDiscovering).toBe(false));
    const before = bridge.callsOf("discover_kubeconfigs").length;
    vi.useFakeTimers();
    for (let i = 0; i < 5; i++) {
      bridge.emit("kubeconfig-changed");
      await vi.advanceTimersByTimeAsync(100);
    }
    await vi.advanceTimersByTimeAsync(399);
    expect(bridge.callsOf("discover_kubeconfigs")).toHaveLength(before);
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.callsOf("discover_kubeconfigs").slice(before)).toEqual([{ wslMode: "cached" }]);
  });
});

describe("connection watch", () => {
  const timeout = { code: "timeout", message: "Connection timed out after 10s (proxy or API server unreachable)" };

  it.each([
    { name: "a time-out then a success shows connected", answers: [timeout, true], status: "connected", calls: 2 },
    { name: "two time-outs show disconnected", answers: [timeout, timeout], status: "disconnected", calls: 2 },
    { name: "another failure is not retried", answers: ["Kubernetes cluster is unreachable"], status: "disconnected", calls: 1 },
  ])("$name", async ({ answers, status, calls }) => {
    const queue = [...answers];
    start({
      kubernetes_wrapper_check_connectivity: () => {
        const next = queue.shift();
        return next === true ? true : Promise.reject(next);
      },
    });
    await waitFor(() => expect(getAppState().connectionStatus).toBe(status));
    expect(bridge.callsOf("kubernetes_wrapper_check_connectivity")).toEqual(Array(calls).fill({ contextName: "dev" }));
  });

  it("an untrusted exec plugin leaves the status unknown without a connectivity call", async () => {
    start({}, { confirmExecCredential: async () => false });
    await ready();
    await waitFor(() => expect(bridge.callsOf("get_active_discovered_context").length).toBeGreaterThan(1));
    expect(getAppState().connectionStatus).toBe("unknown");
    expect(bridge.callsOf("kubernetes_wrapper_check_connectivity")).toEqual([]);
  });

  it("a context that needs its proxy set up waits for a re-check request", async () => {
    start({}, { contextNeedsProxySetup: () => true });
    await ready();
    await waitFor(() => expect(getAppState().activeDiscoveredContext).not.toBeNull());
    expect(bridge.callsOf("kubernetes_wrapper_check_connectivity")).toEqual([]);
    act(() => getAppState().requestConnectionRecheck());
    await waitFor(() => expect(getAppState().connectionStatus).toBe("connected"));
  });

  it("after a switch the new context is checked and an older answer is dropped", async () => {
    const dev = discoveredContext("dev");
    const prod = discoveredContext("prod");
    start({ get_active_discovered_context: () => dev });
    const check = bridge.hold("kubernetes_wrapper_check_connectivity");
    await waitFor(() => expect(check.calls()).toBe(1));
    act(() => getAppState().beginContextSwitch(1));
    act(() => getAppState().setActiveDiscoveredContext(prod));
    act(() => getAppState().endContextSwitch(1));
    await waitFor(() => expect(check.calls()).toBe(2));
    await act(async () => check.resolve(true)); // the old check (dev) answers: dropped
    expect(getAppState().connectionStatus).toBe("unknown");
    await act(async () => check.reject("unreachable"));
    expect(getAppState().connectionStatus).toBe("disconnected");
  });

  it("the tray mirrors context, namespace and status", async () => {
    start();
    await waitFor(() => expect(getAppState().connectionStatus).toBe("connected"));
    act(() => getAppState().setKubernetesCurrentNamespaceName("default"));
    await waitFor(() =>
      expect(bridge.callsOf("tray_set_active_context").at(-1)).toEqual({
        contextName: "dev",
        namespaceName: "default",
        connected: true,
      }),
    );
    expect(bridge.callsOf("tray_set_active_context")[0]).toEqual({ contextName: null, namespaceName: null, connected: false });
  });
});

describe("periodic connection re-check", () => {
  async function connectedApp(handlers: MockHandlers = {}, ctx: DiscoveredContext = discoveredContext("dev")) {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    start({ get_active_discovered_context: () => ctx, ...handlers });
    await vi.waitFor(() => expect(getAppState().connectionStatus).toBe("connected"));
    return bridge.callsOf("kubernetes_wrapper_check_connectivity").length;
  }

  it("marks a lost connection every 30 s and a regained one with a namespace refresh", async () => {
    let up = true;
    const before = await connectedApp({ kubernetes_wrapper_check_connectivity: () => (up ? true : Promise.reject("down")) });
    up = false;
    await act(async () => vi.advanceTimersByTime(periodicRecheckMs));
    await vi.waitFor(() => expect(getAppState().connectionStatus).toBe("disconnected"));
    expect(bridge.callsOf("kubernetes_wrapper_check_connectivity")).toHaveLength(before + 1);
    up = true;
    act(() => getAppState().setReFetchKubernetesNamespaces(false));
    const loads = bridge.callsOf("kubernetes_wrapper_get_namespace_names").length;
    await act(async () => vi.advanceTimersByTime(periodicRecheckMs));
    await vi.waitFor(() => expect(getAppState().connectionStatus).toBe("connected"));
    // the refresh is taken up by the namespace list at once
    await vi.waitFor(() => expect(bridge.callsOf("kubernetes_wrapper_get_namespace_names").length).toBeGreaterThan(loads));
  });

  it.each([
    { name: "the window is minimized", handlers: { "plugin:window|is_minimized": () => true } as MockHandlers },
    { name: "the window is hidden", handlers: { "plugin:window|is_visible": () => false } as MockHandlers },
  ])("does not call the back end when $name", async ({ handlers }) => {
    const before = await connectedApp(handlers);
    await act(async () => vi.advanceTimersByTime(periodicRecheckMs));
    await vi.waitFor(() => expect(bridge.callsOf("plugin:window|is_minimized").length).toBeGreaterThan(0));
    expect(bridge.callsOf("kubernetes_wrapper_check_connectivity")).toHaveLength(before);
  });

  it("skips exec-plugin contexts periodically", async () => {
    const before = await connectedApp({}, discoveredContext("dev", { authType: { type: "execBased", command: "aws" } }));
    await act(async () => vi.advanceTimersByTime(periodicRecheckMs));
    expect(bridge.callsOf("plugin:window|is_visible")).toEqual([]);
    expect(bridge.callsOf("kubernetes_wrapper_check_connectivity")).toHaveLength(before);
  });

  it("drops the answer of a re-check that was running when a switch started", async () => {
    await connectedApp();
    const check = bridge.hold("kubernetes_wrapper_check_connectivity");
    await act(async () => vi.advanceTimersByTime(periodicRecheckMs));
    await vi.waitFor(() => expect(check.calls()).toBe(1));
    act(() => getAppState().beginContextSwitch(7));
    // a switch shows as connecting, not with the old context's dot, and the late answer is dropped
    expect(getAppState().connectionStatus).toBe("unknown");
    await act(async () => check.reject("down"));
    expect(getAppState().connectionStatus).toBe("unknown");
    expect(getAppState().connectionError).toBeNull();
  });

  it("Cancel in the exec-plugin dialog leaves the status, the namespaces and the periodic check as they were", async () => {
    const prod = discoveredContext("prod", { authType: { type: "execBased", command: "aws" } });
    const before = await connectedApp({
      ...sessionBackend(),
      discover_kubeconfigs: () => ({ contexts: [discoveredContext("dev"), prod], wslProbeStarted: false, servedFromCache: false }),
      inspect_exec_credential: (a) =>
        a.contextName === "prod"
          ? { requiresConfirmation: true, credential: execCredential({ contextName: "prod" }) }
          : { requiresConfirmation: false, credential: null },
    });
    await vi.waitFor(() => expect(getAppState().sidebarNamespacesLoaded).toBe(true));
    const views = () => {
      const s = getAppState();
      return {
        active: s.activeDiscoveredContext?.name,
        status: s.connectionStatus,
        error: s.connectionError,
        namespaces: s.sidebarNamespaces,
        loaded: s.sidebarNamespacesLoaded,
        current: s.sidebarCurrentNamespace,
        fetchError: s.kubernetesNamespacesFetchError,
      };
    };
    const shown = views();
    const begun = bridge.callsOf("begin_context_transaction").length;
    expect(shown).toMatchObject({ active: "dev", status: "connected", namespaces: ["default", "kube-system"], loaded: true });

    act(() => switchContext(prod.source, "prod"));
    fireEvent.click(await screen.findByTestId("exec-credential-cancel"));
    await vi.waitFor(() => expect(screen.queryByTestId("exec-credential-trust-dialog")).toBeNull());
    await vi.waitFor(() => expect(views()).toEqual(shown));
    expect(screen.getByTestId("status-bar")).toHaveAttribute("data-status", "connected");
    expect(screen.queryByTestId("statusbar-connecting")).toBeNull();
    expect(bridge.callsOf("begin_context_transaction")).toHaveLength(begun);

    // and the periodic check goes on
    await act(async () => vi.advanceTimersByTime(periodicRecheckMs));
    await vi.waitFor(() => expect(bridge.callsOf("kubernetes_wrapper_check_connectivity")).toHaveLength(before + 1));
  });

  it("a namespace list failure while connected re-checks at once", async () => {
    const before = await connectedApp({ kubernetes_wrapper_check_connectivity: () => true });
    act(() => getAppState().setKubernetesNamespacesFetchError({ message: "Kubernetes cluster is unreachable" }));
    await vi.waitFor(() => expect(bridge.callsOf("kubernetes_wrapper_check_connectivity")).toHaveLength(before + 1));
  });
});

describe("menus", () => {
  it("File > Settings opens the settings dialog at General", async () => {
    start();
    await ready();
    fireEvent.keyDown(screen.getByTestId("menu-file"), { key: "Enter" });
    fireEvent.click(await screen.findByTestId("open-settings"));
    expect(getAppState().settingsOpenSection).toEqual({ type: "general" });
  });

  it.each([
    { name: "exists", exists: true, mkdir: 0 },
    { name: "is missing", exists: false, mkdir: 1 },
  ])("Open logs folder when the folder $name", async ({ exists, mkdir }) => {
    start({ "plugin:fs|exists": () => exists });
    await ready();
    const { openLogsFolder } = await import("./appMenu");
    await openLogsFolder();
    expect(bridge.callsOf("plugin:fs|mkdir")).toHaveLength(mkdir);
    expect(bridge.callsOf("plugin:opener|open_path")).toEqual([{ path: "/mock/applog" }]);
  });

  it("a failing panel opener and logs folder show their alerts; a failing quit exits the process", async () => {
    start({ "plugin:opener|open_path": () => Promise.reject("denied"), app_request_quit: () => Promise.reject("gone") });
    await ready();
    const { openLogsFolder, requestQuit, runAppMenuAction } = await import("./appMenu");
    await openLogsFolder();
    expect(getAppState().alert).toEqual({ status: "error", message: "Could not open the logs folder: denied" });
    await runAppMenuAction("guide", { ...defaultDeps, openGuidePanel: () => Promise.reject(new Error("no file")) }, () => {});
    expect(getAppState().alert).toEqual({ status: "error", message: "Could not open the guide: no file" });
    await requestQuit();
    expect(bridge.callsOf("plugin:process|exit")).toEqual([{ code: 0 }]);
  });
});
