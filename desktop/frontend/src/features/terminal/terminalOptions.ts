// The options of every terminal widget and the find bar's match colours.

import type { ITerminalOptions } from "@xterm/xterm";
import { uiConstants } from "../../shared/uiConstants";

export const terminalOptions: ITerminalOptions & { cols: number; rows: number } = {
  theme: {
    background: "#090d12",
    foreground: "#dbe4ec",
    cursor: "#3fbcd0",
    selectionBackground: "rgba(92, 180, 200, 0.28)",
  },
  cols: uiConstants.terminalInitialCols,
  rows: uiConstants.terminalInitialRows,
  fontFamily: uiConstants.terminalFontFamily,
  fontSize: uiConstants.terminalFontSize,
  cursorBlink: uiConstants.terminalCursorBlink,
  cursorStyle: uiConstants.terminalCursorStyle,
  cursorInactiveStyle: uiConstants.terminalInActiveCursorStyle,
  allowProposedApi: uiConstants.terminalAllowProposedApi,
  allowTransparency: uiConstants.terminalAllowTransparency,
  macOptionIsMeta: uiConstants.terminalMacOptionIsMeta,
  macOptionClickForcesSelection: uiConstants.terminalMacOptionClickForcesSelection,
  fontWeightBold: "normal",
  scrollback: 50_000,
  letterSpacing: 1,
  lineHeight: 1,
};

export const searchDecorations = {
  matchBackground: "#065666",
  matchBorder: "#0987A0",
  matchOverviewRuler: "#0BC5EA",
  activeMatchBackground: "#00B5D8",
  activeMatchBorder: "#00D4FF",
  activeMatchColorOverviewRuler: "#00D4FF",
};
