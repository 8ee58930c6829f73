import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PanelType } from "../../shared/panel";
import { appStore, getAppState } from "../../store/appStore";
import { resetPageForTest } from "../../testing/page";
import "../../testing/panels";
import { MockBridge } from "../../testing/mockBridge";
import { bashProfile, defaultAppSettings } from "../../testing/scenarios";
import type { DiscoveredContext } from "../../ipc/contextsWire";
import type { ShellProfile } from "../../ipc/settingsWire";
import type { WorkbenchPanel } from "../workbench/panels";
import { base64Utf8 } from "./launch";
import { handleMenuSequence, parseMenuSequence, runMenuCommand, type MenuCommand, type MenuDeps } from "./menuChannel";

const token = "0123456789abcdef0123456789abcdef";
const seq = (message: unknown, t = token) => `${t};${base64Utf8(JSON.stringify(message))}`;

describe("checking a message", () => {
  it.each([
    { name: "another page's token", data: seq({ v: 1, action: "rbac" }, "f".repeat(32)), want: null },
    { name: "no token separator", data: "garbage", want: null },
    { name: "bad Base64", data: `${token};@@@`, want: null },
    { name: "not JSON", data: `${token};${btoa("{v:1")}`, want: null },
    { name: "a list", data: `${token};${btoa("[1]")}`, want: null },
    { name: "null", data: `${token};${btoa("null")}`, want: null },
    { name: "version as text", data: seq({ v: "1", action: "rbac" }), want: null },
    { name: "version 2", data: seq({ v: 2, action: "rbac" }), want: null },
    { name: "unknown action", data: seq({ v: 1, action: "reboot" }), want: null },
    { name: "ns, trimmed, UTF-8", data: seq({ v: 1, action: "ns", name: "  tëam-ä " }), want: { action: "ns", name: "tëam-ä" } },
    { name: "ns, blank", data: seq({ v: 1, action: "ns", name: "  " }), want: null },
    { name: "ctx, not text", data: seq({ v: 1, action: "ctx", name: 7 }), want: null },
    { name: "term without shell", data: seq({ v: 1, action: "term" }), want: { action: "term", shell: null } },
    { name: "term with shell null", data: seq({ v: 1, action: "term", shell: null }), want: null },
    { name: "explorer, extra fields ignored", data: seq({ v: 1, action: "explorer", x: 1 }), want: { action: "explorer" } },
    { name: "focus 9", data: seq({ v: 1, action: "focus", index: 9 }), want: { action: "focus", index: 9 } },
    { name: "focus 0", data: seq({ v: 1, action: "focus", index: 0 }), want: null },
    { name: "move", data: seq({ v: 1, action: "move", id: " p1 ", cell: 3 }), want: { action: "move", id: "p1", cell: 3 } },
    { name: "move, cell 10", data: seq({ v: 1, action: "move", id: "p1", cell: 10 }), want: null },
    { name: "close, no id", data: seq({ v: 1, action: "close" }), want: null },
    { name: "settings without section", data: seq({ v: 1, action: "settings" }), want: { action: "settings", section: null } },
    {
      name: "settings, actionWheel",
      data: seq({ v: 1, action: "settings", section: "actionWheel" }),
      want: { action: "settings", section: "actionWheel" },
    },
    { name: "settings, wrong case", data: seq({ v: 1, action: "settings", section: "General" }), want: null },
    { name: "settings, section null", data: seq({ v: 1, action: "settings", section: null }), want: null },
    { name: "hints, not a Boolean", data: seq({ v: 1, action: "hints", show: "yes" }), want: null },
    { name: "split 2 x 3", data: seq({ v: 1, action: "split", rows: 2, cols: 3 }), want: { action: "split", rows: 2, cols: 3 } },
    { name: "split, rows 4", data: seq({ v: 1, action: "split", rows: 4, cols: 1 }), want: null },
    { name: "split, rows 2.5", data: seq({ v: 1, action: "split", rows: 2.5, cols: 1 }), want: null },
  ])("$name", ({ data, want }) => {
    expect(parseMenuSequence(data, token)).toEqual(want);
  });

  it("makes a hint one line of at most 120 characters", () => {
    const text = `${"a".repeat(50)}\n${"b".repeat(50)}\r\n\x7f${"c".repeat(100)}`;
    const cmd = parseMenuSequence(seq({ v: 1, action: "hint", text }), token);
    expect(cmd).toEqual({ action: "hint", text: `${"a".repeat(50)} ${"b".repeat(50)}   ${"c".repeat(16)}` });
  });

  it("always reports the sequence as handled, acted on or not", () => {
    const deps = { createTerminal: vi.fn(), switchNamespace: vi.fn(), switchContext: vi.fn() };
    expect(handleMenuSequence("nonsense", token, deps)).toBe(true);
    expect(handleMenuSequence(seq({ v: 1, action: "ctx" }), token, deps)).toBe(true);
  });
});

const ctx = (name: string, path: string): DiscoveredContext =>
  ({
    name,
    clusterName: name,
    clusterServer: "https://k8s",
    source: { type: "native", path },
    authType: { type: "certOrToken" },
    clusterProxyUrl: null,
  }) as DiscoveredContext;
const rbac = (id: string, isActive = false): WorkbenchPanel => ({
  type: PanelType.Rbac,
  id,
  name: id,
  isActive,
  isReady: true,
  view: null,
});
const zsh: ShellProfile = { ...bashProfile, id: "zsh-1", name: "zsh", shellType: "zsh", path: "/usr/bin/zsh" };

describe("carrying a command out", () => {
  let deps: MenuDeps & { [K in keyof MenuDeps]: ReturnType<typeof vi.fn> };
  let bridge: MockBridge;

  beforeEach(() => {
    deps = {
      createTerminal: vi.fn(() => new Promise(() => {})),
      switchNamespace: vi.fn(async () => undefined),
      switchContext: vi.fn(),
    } as never;
    appStore.setState({
      panels: [rbac("p1", true), rbac("p2")],
      cellStacks: [["p1", "p2"], [], [], []],
      gridLayout: { rows: 2, cols: 2 },
      shellProfiles: [bashProfile, zsh],
      discoveredContexts: [ctx("dev", "/a"), ctx("prod", "/a"), ctx("prod", "/b"), ctx("prod", "/c")],
      activeDiscoveredContext: ctx("dev", "/b"),
      hiddenKubernetesContexts: [],
    });
    // A terminal opened from the menu is recorded among the recent shells, in the saved settings.
    bridge = new MockBridge({ settings_get: () => defaultAppSettings(), settings_set: () => null }).install();
  });
  afterEach(() => vi.useRealTimers());

  const run = (cmd: MenuCommand) => runMenuCommand(cmd, deps);
  const alert = () => getAppState().alert?.message ?? null;

  it.each<{ name: string; cmd: MenuCommand; prepare?: () => void; alert: string | null; check?: () => void }>([
    {
      name: "focus a cell beyond the grid",
      cmd: { action: "focus", index: 5 },
      alert: "No such panel: Cannot focus cell 5. The current 2 x 2 layout has 4 cell(s).",
    },
    { name: "focus cell 2", cmd: { action: "focus", index: 2 }, alert: null, check: () => expect(getAppState().focusedSlotIndex).toBe(1) },
    { name: "switch to a closed panel", cmd: { action: "switch", id: "gone" }, alert: "Panel gone: That panel has since been closed." },
    {
      name: "switch",
      cmd: { action: "switch", id: "p2" },
      alert: null,
      check: () => expect(getAppState().panels.find((p) => p.isActive)?.id).toBe("p2"),
    },
    { name: "move a closed panel", cmd: { action: "move", id: "gone", cell: 1 }, alert: "Panel gone: That panel has since been closed." },
    {
      name: "move beyond the grid",
      cmd: { action: "move", id: "p2", cell: 7 },
      alert: "No such cell: Cannot move to cell 7. The current 2 x 2 layout has 4 cell(s).",
    },
    {
      name: "move to cell 4",
      cmd: { action: "move", id: "p2", cell: 4 },
      alert: null,
      check: () => expect(getAppState().cellStacks).toEqual([["p1"], [], [], ["p2"]]),
    },
    { name: "close a closed panel", cmd: { action: "close", id: "gone" }, alert: "Panel gone: That panel has already been closed." },
    {
      name: "close the last panel",
      cmd: { action: "close", id: "p1" },
      prepare: () => appStore.setState({ panels: [rbac("p1", true)], cellStacks: [["p1"], [], [], []] }),
      alert: "Cannot close: This is the last panel. The workbench cannot be empty.",
      check: () => expect(getAppState().panels.map((p) => p.id)).toEqual(["p1"]),
    },
    {
      name: "close",
      cmd: { action: "close", id: "p2" },
      alert: null,
      check: () => expect(getAppState().panels.map((p) => p.id)).toEqual(["p1"]),
    },
    {
      name: "explorer while switched off",
      cmd: { action: "explorer" },
      prepare: () => appStore.setState({ enableResourceExplorer: false }),
      alert: "Resource explorer disabled: Enable the resource explorer in Settings before opening it from the terminal.",
    },
    {
      name: "explorer",
      cmd: { action: "explorer" },
      alert: null,
      check: () => expect(getAppState().panels.at(-1)?.type).toBe(PanelType.ResourceExplorer),
    },
    {
      name: "rbac while switched off",
      cmd: { action: "rbac" },
      prepare: () => appStore.setState({ enableRbacViewer: false }),
      alert: "RBAC viewer disabled: Enable the RBAC viewer in Settings before opening it from the terminal.",
    },
    { name: "rbac", cmd: { action: "rbac" }, alert: null, check: () => expect(getAppState().panels).toHaveLength(3) },
    {
      name: "kubeconfig",
      cmd: { action: "kubeconfig" },
      alert: null,
      check: () => expect(getAppState().panels.at(-1)?.type).toBe(PanelType.KubeconfigEditor),
    },
    {
      name: "settings without section",
      cmd: { action: "settings", section: null },
      alert: null,
      check: () => expect(getAppState().settingsOpenSection).toEqual({ type: "general" }),
    },
    {
      name: "settings at tools",
      cmd: { action: "settings", section: "tools" },
      alert: null,
      check: () => expect(getAppState().settingsOpenSection).toEqual({ type: "tools" }),
    },
    {
      name: "split",
      cmd: { action: "split", rows: 1, cols: 3 },
      alert: null,
      check: () => expect(getAppState().gridLayout).toEqual({ rows: 1, cols: 3 }),
    },
    {
      name: "a context nobody defines",
      cmd: { action: "ctx", name: "qa" },
      alert: 'Context not found: No kubeconfig Quelmar discovered defines a context named "qa".',
    },
    {
      name: "a context from the active kubeconfig first",
      cmd: { action: "ctx", name: "prod" },
      alert: null,
      check: () => expect(deps.switchContext).toHaveBeenCalledWith({ type: "native", path: "/b" }, "prod"),
    },
    {
      name: "else the first that is not hidden",
      cmd: { action: "ctx", name: "prod" },
      prepare: () =>
        appStore.setState({
          activeDiscoveredContext: ctx("dev", "/z"),
          hiddenKubernetesContexts: [{ contextName: "prod", source: { type: "native", path: "/a" } }],
        }),
      alert: null,
      check: () => expect(deps.switchContext).toHaveBeenCalledWith({ type: "native", path: "/b" }, "prod"),
    },
    {
      name: "else the first",
      cmd: { action: "ctx", name: "dev" },
      prepare: () =>
        appStore.setState({
          activeDiscoveredContext: null,
          hiddenKubernetesContexts: [{ contextName: "dev", source: { type: "native", path: "/a" } }],
        }),
      alert: null,
      check: () => expect(deps.switchContext).toHaveBeenCalledWith({ type: "native", path: "/a" }, "dev"),
    },
    {
      name: "a shell profile matched without case",
      cmd: { action: "term", shell: "ZSH" },
      alert: null,
      check: () => {
        expect(deps.createTerminal).toHaveBeenCalledWith(zsh);
        expect(bridge.callsOf("settings_set").at(-1)?.settings).toMatchObject({ recentShellProfileIds: ["zsh-1"] });
      },
    },
    {
      name: "an unknown shell",
      cmd: { action: "term", shell: "Fish" },
      alert: 'Shell not found: No shell profile named "Fish". Available: Bash, zsh.',
      check: () => expect(deps.createTerminal).not.toHaveBeenCalled(),
    },
    {
      name: "an unknown shell without profiles",
      cmd: { action: "term", shell: "fish" },
      prepare: () => appStore.setState({ shellProfiles: [] }),
      alert: 'Shell not found: No shell profile named "fish". Available: none.',
    },
    {
      name: "a terminal with the default profile",
      cmd: { action: "term", shell: null },
      prepare: () => appStore.setState({ defaultShellId: "zsh-1" }),
      alert: null,
      check: () => expect(deps.createTerminal).toHaveBeenCalledWith(zsh),
    },
  ])("$name", async ({ cmd, prepare, alert: want, check }) => {
    prepare?.();
    void run(cmd);
    await new Promise((r) => setTimeout(r, 0));
    expect(alert()).toBe(want);
    check?.();
  });

  it("ns: switches with the store's ignore flag; a failure is an alert, the empty start report is not", async () => {
    deps.switchNamespace.mockImplementation(
      async (_name: string, setIgnore: (v: boolean) => void, onError: (m: string) => void, onSuccess: () => void) => {
        setIgnore(true);
        onError("");
        expect(getAppState().alert).toBeNull();
        onSuccess();
        onError('namespaces "x" is forbidden');
      },
    );
    appStore.setState({ reFetchKubernetesNamespaces: false });
    await run({ action: "ns", name: "team-a" });
    expect(deps.switchNamespace.mock.calls[0][0]).toBe("team-a");
    const s = getAppState();
    expect(s.ignoreNextKubeconfigNamespaceChange).toBe(true);
    expect(s.reFetchKubernetesNamespaces).toBe(true);
    expect(s.alert?.message).toBe('Namespace switch failed: namespaces "x" is forbidden');
  });

  it("hints: shown for 120 s; hiding them ends the timer", async () => {
    vi.useFakeTimers();
    await run({ action: "hints", show: true });
    expect(getAppState().kvelmCellHintsActive).toBe(true);
    vi.advanceTimersByTime(119_000);
    await run({ action: "hints", show: true });
    vi.advanceTimersByTime(119_000);
    expect(getAppState().kvelmCellHintsActive).toBe(true);
    await run({ action: "hints", show: false });
    expect(getAppState().kvelmCellHintsActive).toBe(false);
    appStore.setState({ kvelmCellHintsActive: true });
    vi.advanceTimersByTime(10_000);
    expect(getAppState().kvelmCellHintsActive).toBe(true);
  });

  it("hint: shown until replaced or 120 s pass", async () => {
    vi.useFakeTimers();
    await run({ action: "hint", text: "pick a namespace" });
    vi.advanceTimersByTime(100_000);
    await run({ action: "hint", text: "pick a context" });
    vi.advanceTimersByTime(100_000);
    expect(getAppState().kvelmHint).toBe("pick a context");
    vi.advanceTimersByTime(20_000);
    expect(getAppState().kvelmHint).toBe("");
  });

  it("a hint's timer from before the page was reset leaves the new page's hint alone", async () => {
    vi.useFakeTimers();
    await run({ action: "hint", text: "pick a namespace" });
    resetPageForTest();
    getAppState().setKvelmHint("from the new page");
    vi.advanceTimersByTime(120_000);
    expect(getAppState().kvelmHint).toBe("from the new page");
  });
});
