// A terminal's size: fitting the widget to its container and telling the
// session when the size in cells changed.

import type { FitAddon } from "@xterm/addon-fit";
import type { Terminal } from "@xterm/xterm";
import { ptyResize } from "../../ipc/commands";
import { getAppState } from "../../store/appStore";
import type { CellSize } from "./terminalSlice";

export function fitTerminal(term: Terminal, fit: FitAddon): CellSize | null {
  const element = term.element;
  if (!element || getComputedStyle(element).height === "auto") return null;
  const proposed = fit.proposeDimensions();
  if (!proposed || !Number.isFinite(proposed.cols) || !Number.isFinite(proposed.rows)) return null;
  let cols = Math.max(2, proposed.cols);
  const rows = Math.max(1, proposed.rows);
  term.resize(cols, rows);
  const screen = element.querySelector<HTMLElement>(".xterm-screen");
  const container = element.parentElement;
  const cellWidth = screen && term.cols > 0 ? screen.getBoundingClientRect().width / term.cols : 0;
  const available = container?.clientWidth ?? 0;
  if (cellWidth > 0 && available > 0 && term.cols * cellWidth > available) {
    cols = Math.max(2, Math.floor(available / cellWidth));
    term.resize(cols, rows);
  }
  term.refresh(0, term.rows - 1);
  term.scrollToBottom();
  return { cols: term.cols, rows: term.rows };
}

export function resizePty(term: Terminal, fit: FitAddon, sessionId: number): void {
  const size = fitTerminal(term, fit);
  if (!size) return;
  getAppState().setSentPtySize(sessionId, size);
  void ptyResize({ pid: sessionId, ...size }).catch(() => undefined);
}

export function resizePtyIfChanged(term: Terminal, fit: FitAddon, sessionId: number): void {
  const size = fitTerminal(term, fit);
  if (!size) return;
  const sent = getAppState().sentPtySizes[sessionId];
  if (sent && sent.cols === size.cols && sent.rows === size.rows) return;
  getAppState().setSentPtySize(sessionId, size);
  void ptyResize({ pid: sessionId, ...size }).catch(() => undefined);
}

/** A terminal is visible while it is the active panel or on top of a cell's stack. */
export function isTerminalVisible(panelId: string): boolean {
  const s = getAppState();
  return s.panels.some((p) => p.id === panelId && p.isActive) || s.cellStacks.some((stack) => stack[0] === panelId);
}
