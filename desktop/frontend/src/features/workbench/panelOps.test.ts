import { beforeEach, describe, expect, it, vi } from "vitest";
import { PanelType } from "../../shared/panel";
import { appStore, getAppState } from "../../store/appStore";
import { MockBridge } from "../../testing/mockBridge";
import "../../testing/panels";
import { plainPanel, terminalPanel } from "../../testing/panelFixtures";
import { collectAfterCloseMs } from "../../ipc/shell";
import { activatePanel, createPanel, removePanel } from "./panelOps";
import type { WorkbenchPanel } from "./panels";

const plain = plainPanel;

function terminal(id: string, isActive = false, ptyPid: number | null = null, terminalCleanup: (() => void) | null = null): WorkbenchPanel {
  return terminalPanel(id, { isActive, ptyPid, terminalCleanup });
}

function editor(id: string, terminalId: string): WorkbenchPanel {
  return {
    type: PanelType.Editor,
    id,
    name: "Editor",
    isActive: false,
    isReady: true,
    view: null,
    relatedTerminalId: terminalId,
    terminalKubectlEditData: { editDataFilePath: "/tmp/e.yaml", editDataFileContent: "a: 1", pausedTerminalId: terminalId },
    originalContent: "a: 1",
  };
}

let bridge: MockBridge;

beforeEach(() => {
  bridge = new MockBridge({
    pty_kill: () => null,
    save_or_cancel_edit_in_terminal: () => null,
    settings_get: () => ({}),
    settings_set: () => null,
  }).install();
});

function arrange(panels: WorkbenchPanel[], stacks: string[][], focused = 0) {
  const n = stacks.length;
  appStore.setState({ panels, cellStacks: stacks, gridLayout: { rows: 1, cols: n }, focusedSlotIndex: focused });
}

const ids = () => getAppState().panels.map((p) => p.id);
const active = () =>
  getAppState()
    .panels.filter((p) => p.isActive)
    .map((p) => p.id);

describe("removePanel", () => {
  it.each([
    {
      name: "the last panel is kept",
      panels: [plain("A", true)],
      stacks: [["A"]],
      close: "A",
      left: ["A"],
      active: ["A"],
      stacksAfter: [["A"]],
    },
    {
      name: "closing the shown active panel shows the next one of its cell",
      panels: [plain("A", true), plain("B")],
      stacks: [["A", "B"]],
      close: "A",
      left: ["B"],
      active: ["B"],
      stacksAfter: [["B"]],
    },
    {
      name: "an active panel alone in its cell hands over to the first panel in tab order",
      panels: [plain("A"), plain("B"), plain("C", true)],
      stacks: [["A", "B"], ["C"]],
      close: "C",
      left: ["A", "B"],
      active: ["A"],
      stacksAfter: [["A", "B"], []],
      focus: 1,
    },
    {
      name: "closing an inactive panel leaves the active one",
      panels: [plain("A", true), plain("B")],
      stacks: [["A"], ["B"]],
      close: "B",
      left: ["A"],
      active: ["A"],
      stacksAfter: [["A"], []],
    },
    {
      name: "a terminal takes its editors along",
      panels: [terminal("T", true), editor("E", "T"), plain("X")],
      stacks: [["T", "E"], ["X"]],
      close: "T",
      left: ["X"],
      active: ["X"],
      stacksAfter: [[], ["X"]],
    },
    {
      name: "a terminal whose editors are all the other panels stays",
      panels: [terminal("T", true), editor("E", "T")],
      stacks: [["E", "T"]],
      close: "T",
      left: ["T", "E"],
      active: ["T"],
      stacksAfter: [["E", "T"]],
    },
  ])("$name", ({ panels, stacks, close, left, active: wantActive, stacksAfter, focus }) => {
    arrange(panels, stacks, focus ?? 0);
    removePanel(close);
    expect(ids()).toEqual(left);
    expect(active()).toEqual(wantActive);
    expect(getAppState().cellStacks).toEqual(stacksAfter);
    expect(getAppState().focusedSlotIndex).toBe(focus ?? 0);
  });

  it("ends the terminal's session and cancels its editors' edits", async () => {
    arrange([terminal("T", true, 42), editor("E", "T"), plain("X")], [["T", "E", "X"]]);
    removePanel("T");
    await vi.waitFor(() => expect(bridge.callsOf("save_or_cancel_edit_in_terminal")).toHaveLength(1));
    expect(bridge.callsOf("pty_kill")).toEqual([{ pid: 42 }]);
    expect(bridge.callsOf("save_or_cancel_edit_in_terminal")[0]).toEqual({
      terminalId: "T",
      editDataFilePath: "/tmp/e.yaml",
      editDataFileContent: "a: 1",
      shouldSaveChanges: false,
    });
  });

  it("runs a terminal's own clean-up instead of killing its session", () => {
    const cleanup = vi.fn();
    arrange([terminal("T", true, 5, cleanup), plain("X")], [["T", "X"]]);
    removePanel("T");
    expect(cleanup).toHaveBeenCalledOnce();
    expect(bridge.callsOf("pty_kill")).toEqual([]);
  });

  it("closing an editor cancels its edit and returns to its terminal", async () => {
    arrange([terminal("T"), { ...editor("E", "T"), isActive: true }, plain("X")], [["E", "T"], ["X"]], 1);
    removePanel("E");
    await vi.waitFor(() => expect(ids()).toEqual(["T", "X"]));
    expect(active()).toEqual(["T"]);
    expect(getAppState().focusedSlotIndex).toBe(0);
    await vi.waitFor(() => expect(bridge.callsOf("save_or_cancel_edit_in_terminal")).toHaveLength(1));
  });

  it("a dirty kubeconfig editor is only marked for the question", () => {
    const kc: WorkbenchPanel = {
      type: PanelType.KubeconfigEditor,
      id: "K",
      name: "config",
      isActive: true,
      isReady: true,
      view: null,
      source: { type: "native", path: "/c" },
      sourceKey: "k",
    };
    arrange([kc, plain("X")], [["K", "X"]]);
    appStore.setState({ kubeconfigEditorDirtyIds: ["K"] });
    removePanel("K");
    expect(ids()).toEqual(["K", "X"]);
    expect(getAppState().kubeconfigEditorPendingCloseId).toBe("K");
    getAppState().setKubeconfigEditorDirty("K", false);
    removePanel("K");
    expect(ids()).toEqual(["X"]);
  });
});

describe("the collection after panels close", () => {
  it("is asked for once, a quiet moment after panels close, and none when nothing closed", () => {
    vi.useFakeTimers();
    const collect = vi.fn();
    window.__QUELMAR_COLLECT_GARBAGE__ = collect;
    try {
      arrange([plain("A", true), plain("B"), plain("C")], [["A", "B", "C"]]);
      removePanel("A");
      vi.advanceTimersByTime(collectAfterCloseMs / 2);
      removePanel("B");
      removePanel("C"); // the last panel stays
      vi.advanceTimersByTime(collectAfterCloseMs - 1);
      expect(collect).not.toHaveBeenCalled();
      vi.advanceTimersByTime(1);
      expect(collect).toHaveBeenCalledOnce();
      removePanel("C");
      vi.advanceTimersByTime(collectAfterCloseMs * 2);
      expect(collect).toHaveBeenCalledOnce();
      delete window.__QUELMAR_COLLECT_GARBAGE__;
      arrange([plain("A", true), plain("B")], [["A", "B"]]);
      removePanel("A");
      expect(() => vi.advanceTimersByTime(collectAfterCloseMs)).not.toThrow();
    } finally {
      delete window.__QUELMAR_COLLECT_GARBAGE__;
      vi.useRealTimers();
    }
  });

  it("puts the collection off while the user types, clicks or scrolls, and asks once the page is quiet", () => {
    vi.useFakeTimers();
    const collect = vi.fn();
    window.__QUELMAR_COLLECT_GARBAGE__ = collect;
    try {
      arrange([plain("A", true), plain("B")], [["A", "B"]]);
      removePanel("A");
      for (const event of [new KeyboardEvent("keydown"), new Event("pointerdown"), new Event("wheel")]) {
        vi.advanceTimersByTime(collectAfterCloseMs - 1);
        window.dispatchEvent(event);
      }
      vi.advanceTimersByTime(collectAfterCloseMs - 1);
      expect(collect).not.toHaveBeenCalled();
      vi.advanceTimersByTime(1);
      expect(collect).toHaveBeenCalledOnce();
      // Input after the collection no longer arms anything.
      window.dispatchEvent(new KeyboardEvent("keydown"));
      vi.advanceTimersByTime(collectAfterCloseMs * 2);
      expect(collect).toHaveBeenCalledOnce();
    } finally {
      delete window.__QUELMAR_COLLECT_GARBAGE__;
      vi.useRealTimers();
    }
  });
});

describe("createPanel", () => {
  function held() {
    let resolve!: (p: WorkbenchPanel) => void;
    let reject!: (e: unknown) => void;
    const promise = new Promise<WorkbenchPanel>((res, rej) => ((resolve = res), (reject = rej)));
    return { factory: () => promise, resolve, reject };
  }

  it("replaces the placeholder where it was moved meanwhile", async () => {
    arrange([plain("A", true)], [["A"], []]);
    const h = held();
    const done = createPanel(h.factory);
    const pending = getAppState().panels[1];
    expect(pending.id).toMatch(/^pending-/);
    expect(pending.name).toBe("Starting...");
    expect(active()).toEqual([pending.id]);
    getAppState().pushPanelToCell(pending.id, 1);
    getAppState().pushPanelToCell("A", 1);
    h.resolve(terminal("T1", true));
    await done;
    expect(ids()).toEqual(["A", "T1"]);
    expect(getAppState().cellStacks).toEqual([[], ["A", "T1"]]);
  });

  it("a failed start removes the placeholder, reactivates the last panel and reports", async () => {
    arrange([plain("A", true), plain("B")], [["A", "B"]]);
    const h = held();
    const done = createPanel(h.factory);
    h.reject(new Error("no pty"));
    await done;
    expect(ids()).toEqual(["A", "B"]);
    expect(active()).toEqual(["B"]);
    expect(getAppState().cellStacks).toEqual([["A", "B"]]);
    expect(getAppState().alert).toEqual({ status: "error", message: "Failed to start shell" });
  });

  it("ends the session of a terminal whose placeholder was closed before it started", async () => {
    arrange([plain("A", true)], [["A"]]);
    const h = held();
    const done = createPanel(h.factory);
    removePanel(getAppState().panels[1].id);
    h.resolve(terminal("T1", true, 9));
    await done;
    expect(ids()).toEqual(["A"]);
    expect(bridge.callsOf("pty_kill")).toEqual([{ pid: 9 }]);
  });
});

it("activatePanel raises a stacked panel, or puts an unplaced one on the focused cell", () => {
  arrange([plain("A", true), plain("B"), plain("C")], [["A", "B"], []], 1);
  activatePanel("B");
  expect(active()).toEqual(["B"]);
  expect(getAppState().cellStacks).toEqual([["B", "A"], []]);
  expect(getAppState().focusedSlotIndex).toBe(0);
  getAppState().setFocusedSlotIndex(1);
  activatePanel("C");
  expect(getAppState().cellStacks).toEqual([["B", "A"], ["C"]]);
});
