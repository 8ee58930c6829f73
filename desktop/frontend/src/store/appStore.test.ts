import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MockBridge } from "../mock/mockBridge";
import { defaultAppSettings } from "../mock/scenarios";
import type { AppSettings, KubernetesContextSettings } from "../ipc/types";
import { appStore, featureFlagDefaults, getAppState, resetAppStoreForTests } from "./appStore";
import { secretsFailedMessage, secretsWaitingMessage } from "./deferredSettings";
import { updateSavedSettings } from "./savedSettings";
import { PanelType, type WorkbenchPanel } from "./types";

function panel(id: string, isActive = false): WorkbenchPanel {
  return { type: PanelType.Rbac, id, name: id, isActive, isReady: true, view: null };
}

function arrange(rows: number, cols: number, stacks: string[][], active?: string) {
  const ids = [...new Set(stacks.flat())];
  appStore.setState({
    gridLayout: { rows, cols },
    cellStacks: stacks,
    panels: ids.map((id) => panel(id, id === active)),
  });
}

let bridge: MockBridge;
beforeEach(() => {
  resetAppStoreForTests();
  bridge = new MockBridge().install();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("setGridLayout", () => {
  it.each([
    { name: "1x1 [A,B,C] to 1x2 splits off the panel below the shown one", from: [1, 1], stacks: [["A", "B", "C"]], to: [1, 2], want: [["A", "C"], ["B"]], focus: 0 },
    { name: "equal heights: the lowest index gives", from: [1, 2], stacks: [["A", "B"], ["C", "D"]], to: [1, 3], want: [["A"], ["C", "D"], ["B"]], focus: 0 },
    { name: "no stack holds two panels: new cells are empty", from: [1, 1], stacks: [["A"]], to: [2, 2], want: [["A"], [], [], []], focus: 0 },
    { name: "shrinking appends removed stacks to the last one and raises the active panel", from: [2, 2], stacks: [["A"], ["B"], ["C"], ["D"]], to: [1, 1], want: [["D", "A", "B", "C"]], active: "D", focus: 0 },
    { name: "the active panel's cell becomes focused", from: [1, 1], stacks: [["A", "B"]], to: [1, 2], want: [["A"], ["B"]], active: "B", focus: 1 },
    { name: "without an active panel the focus is clamped", from: [1, 3], stacks: [["A"], ["B"], ["C"]], to: [1, 2], want: [["A"], ["B", "C"]], focusBefore: 2, focus: 1 },
  ])("$name", ({ from, stacks, to, want, active, focus, focusBefore }) => {
    arrange(from[0], from[1], stacks, active);
    if (focusBefore !== undefined) appStore.setState({ focusedSlotIndex: focusBefore });
    getAppState().setGridLayout({ rows: to[0], cols: to[1] });
    const s = getAppState();
    expect(s.cellStacks).toEqual(want);
    expect(s.gridLayout).toEqual({ rows: to[0], cols: to[1] });
    expect(s.focusedSlotIndex).toBe(focus);
  });
});

describe("cell placement", () => {
  it.each([
    { cell: 7, target: 3 },
    { cell: -2, target: 0 },
    { cell: undefined, focused: 2, target: 2 },
  ])("pushPanelToCell($cell) in a 2x2 grid lands on cell $target", ({ cell, focused, target }) => {
    arrange(2, 2, [["A"], ["X"], ["B"], ["C"]]);
    if (focused !== undefined) appStore.setState({ focusedSlotIndex: focused });
    getAppState().pushPanelToCell("X", cell);
    const s = getAppState();
    expect(s.cellStacks[target][0]).toBe("X");
    expect(s.cellStacks.flat().filter((id) => id === "X")).toHaveLength(1);
    expect(s.focusedSlotIndex).toBe(target);
  });

  it("bringPanelToTop moves the panel up and focuses its cell; an unplaced panel changes nothing", () => {
    arrange(1, 2, [["A"], ["B", "C", "D"]]);
    getAppState().bringPanelToTop("D");
    expect(getAppState().cellStacks).toEqual([["A"], ["D", "B", "C"]]);
    expect(getAppState().focusedSlotIndex).toBe(1);

    appStore.setState({ focusedSlotIndex: 0 });
    const before = getAppState();
    getAppState().bringPanelToTop("nowhere");
    expect(getAppState()).toBe(before);

    getAppState().bringPanelToTop("D");
    expect(getAppState().cellStacks).toBe(before.cellStacks);
    expect(getAppState().focusedSlotIndex).toBe(1);
  });
});

describe("actions that keep values when nothing changes", () => {
  it("setPanelHint and setTerminalStarting leave the state untouched for an equal input", () => {
    const s0 = getAppState();
    s0.setPanelHint("p", "");
    s0.setTerminalStarting("t", null);
    expect(getAppState()).toBe(s0);
    s0.setPanelHint("p", "hint");
    const hints = getAppState().panelHints;
    getAppState().setPanelHint("p", "hint");
    expect(getAppState().panelHints).toBe(hints);
    getAppState().setPanelHint("p", "");
    expect(getAppState().panelHints).toEqual({});
  });

  it("setKubeconfigEditorDirty adds and removes ids once", () => {
    const { setKubeconfigEditorDirty } = getAppState();
    setKubeconfigEditorDirty("a", true);
    setKubeconfigEditorDirty("a", true);
    expect(getAppState().kubeconfigEditorDirtyIds).toEqual(["a"]);
    setKubeconfigEditorDirty("a", false);
    expect(getAppState().kubeconfigEditorDirtyIds).toEqual([]);
  });

  it("a non-empty completion list clears the helper's hint", () => {
    getAppState().setKvelmHint("from kvelm");
    getAppState().setTerminalAutocompleteFilteredData([]);
    expect(getAppState().kvelmHint).toBe("from kvelm");
    getAppState().setTerminalAutocompleteFilteredData([
      { option: "get", description: null, isFlag: false, isFile: false, isDirectory: false },
    ]);
    expect(getAppState().kvelmHint).toBe("");
  });
});

describe("context switch state machine", () => {
  const flags = () => {
    const s = getAppState();
    return [s.activeContextSwitchId, s.isDeferredProxySetupInFlight, s.forceNamespaceLoader];
  };
  it.each([
    { name: "begin from idle", steps: (s = getAppState()) => s.beginContextSwitch(5), want: [5, false, true] },
    { name: "end of the active switch", steps: (s = getAppState()) => (s.beginContextSwitch(5), getAppState().endContextSwitch(5)), want: [null, false, false] },
    { name: "end of a superseded switch changes nothing", steps: (s = getAppState()) => (s.beginContextSwitch(5), getAppState().beginContextSwitch(6), getAppState().endContextSwitch(5)), want: [6, false, true] },
    { name: "hand-off to a deferred proxy set-up", steps: (s = getAppState()) => (s.beginContextSwitch(5), getAppState().handOffContextSwitch(5)), want: [null, true, true] },
    { name: "defer does nothing while switching", steps: (s = getAppState()) => (s.beginContextSwitch(5), getAppState().setForceNamespaceLoader(false), getAppState().deferNamespaceLoaderToProxySetup()), want: [5, false, false] },
    { name: "settle after a hand-off", steps: (s = getAppState()) => (s.beginContextSwitch(5), getAppState().handOffContextSwitch(5), getAppState().settleDeferredProxySetup()), want: [null, false, false] },
    { name: "settle from idle changes nothing", steps: (s = getAppState()) => s.settleDeferredProxySetup(), want: [null, false, true] },
  ])("$name", ({ steps, want }) => {
    steps();
    expect(flags()).toEqual(want);
  });
});

describe("small rules", () => {
  it.each([
    { title: "Failed to save settings", message: "disk full", want: "Failed to save settings: disk full" },
    { title: "Failed to start shell", message: "", want: "Failed to start shell" },
  ])("setErrorMessageAndTitle($title, $message)", ({ title, message, want }) => {
    getAppState().setErrorMessageAndTitle(title, message);
    expect(getAppState().alert).toEqual({ status: "error", message: want });
  });

  it("recordShellUsage keeps eight ids, newest first, and saves them", async () => {
    let stored = defaultAppSettings();
    bridge.script({
      settings_get: () => stored,
      settings_set: (a) => ((stored = a.settings as AppSettings), null),
    });
    const ids = ["p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9"];
    ids.forEach((id) => getAppState().recordShellUsage(id));
    expect(getAppState().recentShellProfileIds).toEqual(["p9", "p8", "p7", "p6", "p5", "p4", "p3", "p2"]);
    getAppState().recordShellUsage("p5");
    expect(getAppState().recentShellProfileIds).toEqual(["p5", "p9", "p8", "p7", "p6", "p4", "p3", "p2"]);
    await updateSavedSettings(() => null);
    expect(stored.recentShellProfileIds).toEqual(["p5", "p9", "p8", "p7", "p6", "p4", "p3", "p2"]);
  });
});

describe("updateSavedSettings", () => {
  it("runs read-change-write cycles one after another, so updates of different keys both survive", async () => {
    let stored = defaultAppSettings();
    const release: (() => void)[] = [];
    bridge.script({
      settings_get: () => structuredClone(stored),
      settings_set: (a) =>
        new Promise((resolve) =>
          release.push(() => {
            stored = a.settings as AppSettings;
            resolve(null);
          }),
        ),
    });
    const first = updateSavedSettings((s) => ({ ...s, reporterName: "Ada" }));
    const second = updateSavedSettings((s) => ({ ...s, reporterEmail: "ada@example.test" }));
    await vi.waitFor(() => expect(release).toHaveLength(1));
    release.shift()!();
    await first;
    await vi.waitFor(() => expect(release).toHaveLength(1));
    release.shift()!();
    await second;
    expect(stored.reporterName).toBe("Ada");
    expect(stored.reporterEmail).toBe("ada@example.test");
  });

  it("passes a failure to its caller and lets the next run go on", async () => {
    bridge.fail("settings_get", "store locked");
    await expect(updateSavedSettings((s) => s)).rejects.toThrow("store locked");
    bridge.answer("settings_get", defaultAppSettings()).answer("settings_set", null);
    await expect(updateSavedSettings((s) => s)).resolves.toBeUndefined();
  });
});

describe("loadSavedSettings", () => {
  it("falls back to the defaults when the settings cannot be read", async () => {
    appStore.setState({ enableRbacViewer: false, modifyKubeconfigFiles: true, customKubeconfigPaths: ["/x"] });
    bridge.fail("settings_get", "unreadable");
    vi.spyOn(console, "error").mockImplementation(() => {});
    await getAppState().loadSavedSettings();
    const s = getAppState();
    for (const [flag, value] of Object.entries(featureFlagDefaults)) expect(s[flag as keyof typeof featureFlagDefaults]).toBe(value);
    expect(s.modifyKubeconfigFiles).toBe(false);
    expect(s.customKubeconfigPaths).toEqual([]);
    expect(s.defaultShellId).toBeNull();
  });

  it("copies stored values and fills absent keys with defaults", async () => {
    const stored: Partial<AppSettings> = {
      enableRbacViewer: false,
      modifyKubeconfigFiles: true,
      debugMode: true,
      reporterName: "Ada",
      kubernetesSavableContextsSetting: [],
    };
    bridge.answer("settings_get", stored);
    await getAppState().loadSavedSettings();
    const s = getAppState();
    expect([s.enableRbacViewer, s.modifyKubeconfigFiles, s.enableKubectlAlias, s.isDebugMode]).toEqual([false, true, true, true]);
    expect([s.reporterName, s.reporterEmail, s.shellProfiles]).toEqual(["Ada", "", []]);
  });
});

describe("loadDeferredSettings", () => {
  const source = { type: "native" as const, path: "/kube/config" };
  const entry = (overrides: Partial<KubernetesContextSettings> = {}): KubernetesContextSettings => ({
    contextName: "prod",
    source,
    kubernetesContextSocksProxySettings: { socksProxyUrl: "bastion:22", socksProxyUsername: "ops" },
    kubernetesContextHttpProxySettings: {
      proxyHeaders: [
        { id: "h1", name: "X-Token", isSecret: true },
        { id: "h2", name: "X-Plain", value: "plain", isSecret: false },
      ],
    },
    ...overrides,
  });

  function secretsBackend(delayMs = 0) {
    bridge.script({
      proxy_secret_get: (a) =>
        new Promise((resolve) =>
          setTimeout(() => {
            const secret = a.secret as { kind: string; headerId?: string };
            resolve(secret.kind === "socksPassword" ? "pw" : `value-${secret.headerId}`);
          }, delayMs),
        ),
    });
  }

  it("reads the SSH password and the secret headers of each saved context", async () => {
    appStore.setState({ savableKubernetesContextsSettings: [entry()], shellProfiles: [{ id: "x" } as never] });
    secretsBackend();
    await getAppState().loadDeferredSettings();
    const [e] = getAppState().savableKubernetesContextsSettings;
    expect(e.kubernetesContextSocksProxySettings.socksProxyPassword).toBe("pw");
    expect(e.kubernetesContextHttpProxySettings?.proxyHeaders.map((h) => h.value)).toEqual(["value-h1", "plain"]);
    expect(bridge.callsOf("proxy_secret_get")).toEqual([
      { secret: { kind: "socksPassword", contextName: "prod", source } },
      { secret: { kind: "httpHeader", contextName: "prod", headerId: "h1", source } },
    ]);
    expect(getAppState().areDeferredSettingsLoaded).toBe(true);
    expect(bridge.callsOf("settings_get_available_shells")).toEqual([]);
  });

  it("does not read a password for a context without an SSH tunnel", async () => {
    appStore.setState({
      savableKubernetesContextsSettings: [
        entry({ kubernetesContextSocksProxySettings: { socksProxyUrl: "bastion", socksProxyUsername: "", useSshTunnel: false } }),
      ],
      shellProfiles: [{ id: "x" } as never],
    });
    secretsBackend();
    await getAppState().loadDeferredSettings();
    expect(bridge.callsOf("proxy_secret_get").map((a) => (a.secret as { kind: string }).kind)).toEqual(["httpHeader"]);
  });

  it("keyring answering after 20 s: warning at 15 s, loaded at once, late secrets fill only empty fields", async () => {
    vi.useFakeTimers();
    vi.spyOn(console, "warn").mockImplementation(() => {});
    appStore.setState({ savableKubernetesContextsSettings: [entry()], shellProfiles: [{ id: "x" } as never] });
    secretsBackend(20_000);
    const done = getAppState().loadDeferredSettings();
    await vi.advanceTimersByTimeAsync(15_000);
    await done;
    expect(getAppState().areDeferredSettingsLoaded).toBe(true);
    expect(getAppState().alert).toEqual({ status: "warning", message: secretsWaitingMessage, infinite: true });

    // the user typed a password meanwhile: it wins
    const typed = entry();
    typed.kubernetesContextSocksProxySettings = { ...typed.kubernetesContextSocksProxySettings, socksProxyPassword: "typed" };
    getAppState().setSavableKubernetesContextsSettings([typed]);
    await vi.advanceTimersByTimeAsync(5_000);
    const [e] = getAppState().savableKubernetesContextsSettings;
    expect(e.kubernetesContextSocksProxySettings.socksProxyPassword).toBe("typed");
    expect(e.kubernetesContextHttpProxySettings?.proxyHeaders[0].value).toBe("value-h1");
    expect(getAppState().alert).toBeNull();
  });

  it("keeps another alert that replaced the waiting one, and reports late failures", async () => {
    vi.useFakeTimers();
    vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.spyOn(console, "error").mockImplementation(() => {});
    appStore.setState({ savableKubernetesContextsSettings: [entry()], shellProfiles: [{ id: "x" } as never] });
    bridge.script({
      proxy_secret_get: () => new Promise((_, reject) => setTimeout(() => reject("keyring locked"), 20_000)),
    });
    await Promise.all([getAppState().loadDeferredSettings(), vi.advanceTimersByTimeAsync(15_000)]);
    expect(getAppState().alert?.message).toBe(secretsWaitingMessage);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(getAppState().alert).toEqual({ status: "error", message: secretsFailedMessage });
  });

  it.each([
    {
      name: "takes the detected default shell",
      shells: [{ id: "a", path: "/bin/zsh" }, { id: "b", path: "/bin/bash" }],
      defaultShell: { id: "other", path: "/bin/bash" },
      wantId: "b",
    },
    { name: "falls back to the first shell", shells: [{ id: "a", path: "/bin/zsh" }], defaultShell: "No shells found on system", wantId: "a" },
    { name: "stores no default when nothing is installed", shells: [], defaultShell: "No shells found on system", wantId: null },
  ])("with no profiles it detects shells: $name", async ({ shells, defaultShell, wantId }) => {
    let stored = defaultAppSettings({ defaultShellId: "stale" });
    bridge.script({
      settings_get_available_shells: () => shells,
      settings_get_default_shell: () => {
        if (typeof defaultShell === "string") throw defaultShell;
        return defaultShell;
      },
      settings_get: () => stored,
      settings_set: (a) => ((stored = a.settings as AppSettings), null),
    });
    await getAppState().loadDeferredSettings();
    expect(getAppState().defaultShellId).toBe(wantId);
    expect(getAppState().shellProfiles).toEqual(shells);
    expect(stored.shellProfiles).toEqual(shells);
    if (wantId === null) expect("defaultShellId" in stored).toBe(false);
    else expect(stored.defaultShellId).toBe(wantId);
  });
});
