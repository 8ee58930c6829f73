import { describe, expect, it } from "vitest";
import { PanelType } from "../../shared/panel";
import { appStore, getAppState } from "../../store/appStore";
import type { WorkbenchPanel } from "../workbench/panels";
import { keepsKeys, resolveShortcut, runShortcut, type KeyCombo } from "./shortcuts";

const key = (code: string, mods: Partial<KeyCombo> = {}): KeyCombo => ({
  code,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  metaKey: false,
  altGraph: false,
  ...mods,
});

describe("resolveShortcut", () => {
  it.each([
    { keys: key("ArrowRight", { altKey: true }), want: { kind: "focusDirection", direction: "right" } },
    { keys: key("ArrowRight", { altKey: true, shiftKey: true }), want: null },
    { keys: key("Digit3", { ctrlKey: true, altKey: true }), want: { kind: "focusCell", cell: 3 } },
    { keys: key("Numpad9", { ctrlKey: true, altKey: true }), want: { kind: "focusCell", cell: 9 } },
    { keys: key("Digit0", { ctrlKey: true, altKey: true }), want: null },
    { keys: key("Minus", { altKey: true, shiftKey: true }), want: { kind: "addRow" } },
    { keys: key("Equal", { altKey: true, shiftKey: true }), want: { kind: "addColumn" } },
    { keys: key("Digit0", { altKey: true, shiftKey: true }), want: { kind: "resetGrid" } },
    { keys: key("Digit5", { altKey: true, shiftKey: true }), want: { kind: "swallow" } },
    { keys: key("Numpad5", { altKey: true, shiftKey: true }), want: null },
    { keys: key("KeyT", { ctrlKey: true, shiftKey: true }), want: { kind: "newTerminal" } },
    { keys: key("KeyT", { ctrlKey: true, shiftKey: true, altKey: true }), want: null },
    { keys: key("KeyW", { ctrlKey: true, shiftKey: true }), want: { kind: "closePanel" } },
    { keys: key("Tab", { ctrlKey: true }), want: { kind: "cycleTab", direction: "next" } },
    { keys: key("Tab", { ctrlKey: true, shiftKey: true }), want: { kind: "cycleTab", direction: "prev" } },
    { keys: key("KeyT", { ctrlKey: true, shiftKey: true, metaKey: true }), want: null },
    { keys: key("ArrowUp", { altKey: true, altGraph: true }), want: null },
  ])("$keys.code ctrl=$keys.ctrlKey alt=$keys.altKey shift=$keys.shiftKey meta=$keys.metaKey altgr=$keys.altGraph", ({ keys, want }) => {
    expect(resolveShortcut(keys)).toEqual(want);
  });
});

describe("keepsKeys", () => {
  function focusable(html: string): Element {
    document.body.innerHTML = html;
    return document.querySelector("[data-probe]")!;
  }
  it.each([
    { name: "a text field", html: "<input data-probe>", keeps: true },
    { name: "a text area", html: "<textarea data-probe></textarea>", keeps: true },
    { name: "a select", html: "<select data-probe></select>", keeps: true },
    { name: "inside a dialog", html: '<div role="dialog"><button data-probe></button></div>', keeps: true },
    { name: "inside a code editor", html: '<div class="monaco-editor"><div data-probe tabindex="0"></div></div>', keeps: true },
    { name: "the terminal's hidden input", html: '<div class="xterm"><textarea data-probe></textarea></div>', keeps: false },
    { name: "a plain button", html: "<button data-probe></button>", keeps: false },
    { name: "an editable element", html: '<div contenteditable="true"><span data-probe></span></div>', keeps: true },
  ])("$name: $keeps", ({ html, keeps }) => {
    expect(keepsKeys(focusable(html))).toBe(keeps);
  });
});

describe("runShortcut", () => {
  const p = (id: string, isActive = false): WorkbenchPanel => ({ type: PanelType.Rbac, id, name: id, isActive, isReady: true, view: null });
  it.each([
    {
      name: "Alt + Right off the grid's edge does nothing",
      focused: 1,
      run: { kind: "focusDirection", direction: "right" } as const,
      want: 1,
    },
    {
      name: "Alt + Down from the second cell focuses the fourth",
      focused: 1,
      run: { kind: "focusDirection", direction: "down" } as const,
      want: 3,
    },
    { name: "Ctrl + Alt + 5 beyond the grid does nothing", focused: 1, run: { kind: "focusCell", cell: 5 } as const, want: 1 },
    { name: "Ctrl + Alt + 3 focuses the third cell", focused: 0, run: { kind: "focusCell", cell: 3 } as const, want: 2 },
  ])("$name", ({ focused, run, want }) => {
    appStore.setState({
      gridLayout: { rows: 2, cols: 2 },
      cellStacks: [["A"], ["B"], ["C"], ["D"]],
      panels: ["A", "B", "C", "D"].map((id) => p(id)),
      focusedSlotIndex: focused,
    });
    runShortcut(run);
    expect(getAppState().focusedSlotIndex).toBe(want);
  });

  it.each([
    { from: [3, 2], run: { kind: "addRow" } as const, to: { rows: 3, cols: 2 } },
    { from: [3, 2], run: { kind: "addColumn" } as const, to: { rows: 3, cols: 3 } },
    { from: [2, 3], run: { kind: "resetGrid" } as const, to: { rows: 1, cols: 1 } },
  ])("$run.kind on $from", ({ from, run, to }) => {
    appStore.setState({ gridLayout: { rows: from[0], cols: from[1] }, cellStacks: Array.from({ length: from[0] * from[1] }, () => []) });
    runShortcut(run);
    expect(getAppState().gridLayout).toEqual(to);
  });

  it.each([
    { direction: "next" as const, want: "A" },
    { direction: "prev" as const, want: "B" },
  ])("cycleTab $direction follows tab order, wrapping, from the shown panel", ({ direction, want }) => {
    appStore.setState({ panels: [p("A"), p("B"), p("C", true)], cellStacks: [["C", "A", "B"]] });
    runShortcut({ kind: "cycleTab", direction });
    expect(getAppState().panels.find((x) => x.isActive)?.id).toBe(want);
    expect(getAppState().cellStacks[0][0]).toBe(want);
  });
});
