// The workbench's keyboard shortcuts: which combination means what, which
// focused elements keep their keys, and what each shortcut does.

import { getAppState } from "../../store/appStore";
import { createTerminalPanel } from "../terminal/createTerminalPanel";
import { activatePanel, createPanel, focusWorkbenchCell, removePanel } from "../workbench/panelOps";
import { liveIds } from "../workbench/panelState";

export type Shortcut =
  | { kind: "focusDirection"; direction: "up" | "down" | "left" | "right" }
  | { kind: "focusCell"; cell: number }
  | { kind: "addRow" }
  | { kind: "addColumn" }
  | { kind: "resetGrid" }
  | { kind: "newTerminal" }
  | { kind: "closePanel" }
  | { kind: "cycleTab"; direction: "next" | "prev" }
  | { kind: "swallow" };

export interface KeyCombo {
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
  altGraph: boolean;
}

const arrows: Record<string, "up" | "down" | "left" | "right"> = {
  ArrowUp: "up",
  ArrowDown: "down",
  ArrowLeft: "left",
  ArrowRight: "right",
};

function digit(code: string, numpad: boolean): number | null {
  const m = /^Digit([0-9])$/.exec(code) ?? (numpad ? /^Numpad([0-9])$/.exec(code) : null);
  return m ? Number(m[1]) : null;
}

export function resolveShortcut(k: KeyCombo): Shortcut | null {
  if (k.metaKey || k.altGraph) return null;
  const { ctrlKey: ctrl, altKey: alt, shiftKey: shift, code } = k;
  if (alt && !ctrl && !shift && code in arrows) return { kind: "focusDirection", direction: arrows[code] };
  if (ctrl && alt && !shift) {
    const n = digit(code, true);
    if (n !== null && n >= 1) return { kind: "focusCell", cell: n };
  }
  if (alt && shift && !ctrl) {
    if (code === "Minus") return { kind: "addRow" };
    if (code === "Equal") return { kind: "addColumn" };
    const n = digit(code, false);
    if (n === 0) return { kind: "resetGrid" };
    if (n !== null) return { kind: "swallow" };
  }
  if (ctrl && !alt) {
    if (shift && code === "KeyT") return { kind: "newTerminal" };
    if (shift && code === "KeyW") return { kind: "closePanel" };
    if (code === "Tab") return { kind: "cycleTab", direction: shift ? "prev" : "next" };
  }
  return null;
}

/** Whether the focused element keeps its keys: editors, dialogs and form fields (the terminal's input excepted). */
export function keepsKeys(el: Element | null): boolean {
  if (!el) return false;
  if (el.closest(".xterm")) return false;
  if (el.closest('.monaco-editor, [role="dialog"], [role="alertdialog"]')) return true;
  const tag = el.tagName;
  if (tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT") return true;
  return (
    el instanceof HTMLElement && (el.isContentEditable === true || el.closest('[contenteditable=""], [contenteditable="true"]') !== null)
  );
}

export function runShortcut(shortcut: Shortcut): void {
  const s = getAppState();
  const { rows, cols } = s.gridLayout;
  const n = rows * cols;
  const focused = Math.min(Math.max(s.focusedSlotIndex, 0), n - 1);
  const open = new Set(s.panels.map((p) => p.id));
  switch (shortcut.kind) {
    case "focusDirection": {
      let r = Math.floor(focused / cols);
      let c = focused % cols;
      if (shortcut.direction === "up") r--;
      if (shortcut.direction === "down") r++;
      if (shortcut.direction === "left") c--;
      if (shortcut.direction === "right") c++;
      if (r < 0 || r >= rows || c < 0 || c >= cols) return;
      focusWorkbenchCell(r * cols + c);
      return;
    }
    case "focusCell":
      if (shortcut.cell <= n) focusWorkbenchCell(shortcut.cell - 1);
      return;
    case "addRow":
      if (rows < 3) s.setGridLayout({ rows: rows + 1, cols });
      return;
    case "addColumn":
      if (cols < 3) s.setGridLayout({ rows, cols: cols + 1 });
      return;
    case "resetGrid":
      s.setGridLayout({ rows: 1, cols: 1 });
      return;
    case "newTerminal":
      void createPanel(createTerminalPanel);
      return;
    case "closePanel": {
      const top = liveIds(s.cellStacks[focused] ?? [], open)[0];
      if (top !== undefined) removePanel(top);
      return;
    }
    case "cycleTab": {
      const inCell = new Set(liveIds(s.cellStacks[focused] ?? [], open));
      if (inCell.size < 2) return;
      const shown = liveIds(s.cellStacks[focused], open)[0];
      const order = s.panels.map((p) => p.id).filter((id) => inCell.has(id));
      const at = order.indexOf(shown);
      const step = shortcut.direction === "next" ? 1 : -1;
      activatePanel(order[(at + step + order.length) % order.length]);
      return;
    }
    case "swallow":
      return;
  }
}

/** The document-wide key handler; installed while shortcuts are on. */
export function installShortcuts(doc: Document = document): () => void {
  const onKeyDown = (e: KeyboardEvent) => {
    if (keepsKeys(doc.activeElement)) return;
    const shortcut = resolveShortcut({
      code: e.code,
      ctrlKey: e.ctrlKey,
      altKey: e.altKey,
      shiftKey: e.shiftKey,
      metaKey: e.metaKey,
      altGraph: e.getModifierState("AltGraph"),
    });
    if (!shortcut) return;
    e.preventDefault();
    e.stopPropagation();
    runShortcut(shortcut);
  };
  doc.addEventListener("keydown", onKeyDown, true);
  return () => doc.removeEventListener("keydown", onKeyDown, true);
}
