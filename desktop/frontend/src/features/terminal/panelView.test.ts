import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PanelType } from "../../shared/panel";
import { MockBridge } from "../../testing/mockBridge";
import { searchCountText } from "./TerminalSearchBar";
import { terminalStatusText } from "./TerminalPanelView";
import { bindTerminalMouseClipboard, mouseClipboardDelayMs } from "./mouseClipboard";
import type { TerminalPanel } from "./panels";

it.each([
  { text: "", result: { resultIndex: 0, resultCount: 3 }, want: "" },
  { text: "pod", result: null, want: "" },
  { text: "pod", result: { resultIndex: -1, resultCount: 0 }, want: "No results" },
  { text: "pod", result: { resultIndex: -1, resultCount: 12 }, want: "12 matches" },
  { text: "pod", result: { resultIndex: 1, resultCount: 12 }, want: "2 of 12" },
])("find bar count for $text, $result", ({ text, result, want }) => {
  expect(searchCountText(text, result)).toBe(want);
});

it.each([
  { panel: { isCreating: true, isShellReady: false }, want: "Creating terminal..." },
  { panel: { isCreating: false, isShellReady: false }, want: "Starting shell..." },
  { panel: { isCreating: false, isShellReady: true }, want: null },
])("status text of $panel", ({ panel, want }) => {
  expect(terminalStatusText(panel)).toBe(want);
});

describe("copy on select and paste on right click", () => {
  let bridge: MockBridge;
  beforeEach(() => {
    vi.useFakeTimers();
    bridge = new MockBridge({ "plugin:clipboard|read_text": () => "kubectl get ns", "plugin:clipboard|write_text": () => null }).install();
  });
  afterEach(() => vi.useRealTimers());

  function terminal(id: string, isActive: boolean) {
    const selectionListeners: (() => void)[] = [];
    const pasted: string[] = [];
    const host = document.createElement("div");
    const term = {
      getSelection: () => "web-7d9f",
      paste: (t: string) => pasted.push(t),
      onSelectionChange: (fn: () => void) => {
        selectionListeners.push(fn);
        return { dispose: () => selectionListeners.splice(selectionListeners.indexOf(fn), 1) };
      },
    };
    const panel = {
      type: PanelType.Terminal,
      id,
      name: id,
      isActive,
      isReady: true,
      view: null,
      terminal: term,
      terminalRef: { current: host },
    } as unknown as TerminalPanel;
    return { panel, host, selectionListeners, pasted };
  }
  const rightClick = (host: HTMLElement) => {
    const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    host.dispatchEvent(e);
    return e.defaultPrevented;
  };

  it("binds the active terminal only, and only while the setting is on", async () => {
    const a = terminal("a", true);
    const b = terminal("b", false);
    let undo = bindTerminalMouseClipboard([a.panel, b.panel], true);
    vi.advanceTimersByTime(mouseClipboardDelayMs);
    expect(a.selectionListeners).toHaveLength(1);
    expect(b.selectionListeners).toHaveLength(0);
    a.selectionListeners[0]();
    expect(rightClick(a.host)).toBe(true);
    expect(rightClick(b.host)).toBe(false);
    await vi.runAllTimersAsync();
    expect(bridge.callsOf("plugin:clipboard|write_text")).toEqual([{ text: "web-7d9f" }]);
    expect(a.pasted).toEqual(["kubectl get ns"]);

    undo();
    undo = bindTerminalMouseClipboard([a.panel, b.panel], false);
    vi.advanceTimersByTime(mouseClipboardDelayMs);
    expect(a.selectionListeners).toHaveLength(0);
    expect(rightClick(a.host)).toBe(false);
    undo();
  });
});
