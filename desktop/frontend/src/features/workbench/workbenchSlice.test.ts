import { describe, expect, it } from "vitest";
import { PanelType } from "../../shared/panel";
import { appStore, getAppState } from "../../store/appStore";
import type { WorkbenchPanel } from "./panels";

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

describe("setGridLayout", () => {
  it.each([
    {
      name: "1x1 [A,B,C] to 1x2 splits off the panel below the shown one",
      from: [1, 1],
      stacks: [["A", "B", "C"]],
      to: [1, 2],
      want: [["A", "C"], ["B"]],
      focus: 0,
    },
    {
      name: "equal heights: the lowest index gives",
      from: [1, 2],
      stacks: [
        ["A", "B"],
        ["C", "D"],
      ],
      to: [1, 3],
      want: [["A"], ["C", "D"], ["B"]],
      focus: 0,
    },
    {
      name: "no stack holds two panels: new cells are empty",
      from: [1, 1],
      stacks: [["A"]],
      to: [2, 2],
      want: [["A"], [], [], []],
      focus: 0,
    },
    {
      name: "shrinking appends removed stacks to the last one and raises the active panel",
      from: [2, 2],
      stacks: [["A"], ["B"], ["C"], ["D"]],
      to: [1, 1],
      want: [["D", "A", "B", "C"]],
      active: "D",
      focus: 0,
    },
    {
      name: "the active panel's cell becomes focused",
      from: [1, 1],
      stacks: [["A", "B"]],
      to: [1, 2],
      want: [["A"], ["B"]],
      active: "B",
      focus: 1,
    },
    {
      name: "without an active panel the focus is clamped",
      from: [1, 3],
      stacks: [["A"], ["B"], ["C"]],
      to: [1, 2],
      want: [["A"], ["B", "C"]],
      focusBefore: 2,
      focus: 1,
    },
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
