// The workbench: its panels, the grid of cells with a stack of panel ids in
// each, the focused cell, the panels' hints, and what is drawn over the grid
// (the action wheel, the tour).

import type { StateCreator } from "zustand/vanilla";
import { fieldSetter, type Setter } from "../../shared/slice";
import { clampCellIndex, redistributeStacks } from "./grid";
import type { GridLayout, WorkbenchPanel } from "./panels";

function initialWorkbenchFields() {
  return {
    panels: [] as WorkbenchPanel[],
    gridLayout: { rows: 1, cols: 1 } as GridLayout,
    cellStacks: [[]] as string[][],
    focusedSlotIndex: 0,
    panelHints: {} as Record<string, string>,
    tourStepIndex: null as number | null,
    actionWheelOpen: false,
    actionWheelPosition: null as { x: number; y: number } | null,
  };
}

export type WorkbenchFields = ReturnType<typeof initialWorkbenchFields>;

export interface WorkbenchActions {
  setPanels: Setter<WorkbenchPanel[]>;
  setCellStacks: Setter<string[][]>;
  setTourStepIndex: Setter<number | null>;

  setPanelHint: (panelId: string, text: string) => void;
  setGridLayout: (layout: GridLayout) => void;
  setFocusedSlotIndex: (index: number) => void;
  pushPanelToCell: (panelId: string, cellIndex?: number) => void;
  bringPanelToTop: (panelId: string) => void;
  removePanelFromCells: (panelId: string) => void;
  openActionWheel: (point: { x: number; y: number }) => void;
  closeActionWheel: () => void;
}

export type WorkbenchSlice = WorkbenchFields & WorkbenchActions;

export const createWorkbenchSlice: StateCreator<WorkbenchSlice, [], [], WorkbenchSlice> = (set, get) => {
  const field = fieldSetter<WorkbenchSlice>(set);
  return {
    ...initialWorkbenchFields(),

    setPanels: field("panels"),
    setCellStacks: field("cellStacks"),
    setTourStepIndex: field("tourStepIndex"),

    setPanelHint: (panelId, text) => {
      const hints = get().panelHints;
      if ((hints[panelId] ?? "") === text) return;
      const next = { ...hints };
      if (text === "") delete next[panelId];
      else next[panelId] = text;
      set({ panelHints: next });
    },

    setGridLayout: ({ rows, cols }) => {
      const s = get();
      const n = rows * cols;
      const cellStacks = redistributeStacks(s.cellStacks, n);
      const active = s.panels.find((p) => p.isActive);
      const activeCell = active ? cellStacks.findIndex((stack) => stack.includes(active.id)) : -1;
      let focusedSlotIndex: number;
      if (active && activeCell >= 0) {
        const stack = cellStacks[activeCell];
        cellStacks[activeCell] = [active.id, ...stack.filter((id) => id !== active.id)];
        focusedSlotIndex = activeCell;
      } else {
        focusedSlotIndex = clampCellIndex(s.focusedSlotIndex, n);
      }
      set({ gridLayout: { rows, cols }, cellStacks, focusedSlotIndex });
    },

    setFocusedSlotIndex: (index) => {
      const s = get();
      set({ focusedSlotIndex: clampCellIndex(index, s.gridLayout.rows * s.gridLayout.cols) });
    },

    pushPanelToCell: (panelId, cellIndex) => {
      const s = get();
      const n = s.gridLayout.rows * s.gridLayout.cols;
      const target = clampCellIndex(cellIndex ?? s.focusedSlotIndex, n);
      const cellStacks = s.cellStacks.map((stack) => stack.filter((id) => id !== panelId));
      cellStacks[target] = [panelId, ...(cellStacks[target] ?? [])];
      set({ cellStacks, focusedSlotIndex: target });
    },

    bringPanelToTop: (panelId) => {
      const s = get();
      const cell = s.cellStacks.findIndex((stack) => stack.includes(panelId));
      if (cell < 0) return;
      if (s.cellStacks[cell][0] === panelId) {
        if (s.focusedSlotIndex !== cell) set({ focusedSlotIndex: cell });
        return;
      }
      const cellStacks = [...s.cellStacks];
      cellStacks[cell] = [panelId, ...cellStacks[cell].filter((id) => id !== panelId)];
      set({ cellStacks, focusedSlotIndex: cell });
    },

    removePanelFromCells: (panelId) => {
      const s = get();
      if (!s.cellStacks.some((stack) => stack.includes(panelId))) return;
      set({ cellStacks: s.cellStacks.map((stack) => stack.filter((id) => id !== panelId)) });
    },

    openActionWheel: (point) => set({ actionWheelOpen: true, actionWheelPosition: point }),
    closeActionWheel: () => set({ actionWheelOpen: false }),
  };
};
