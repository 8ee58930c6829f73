// Copy on select and paste on right click, for the active terminal only and
// only while the setting is on.

import type { Terminal } from "@xterm/xterm";
import { useEffect } from "react";
import { clipboardWriteText } from "../../ipc/shell";
import { PanelType } from "../../shared/panel";
import { useAppStore } from "../../store/appStore";
import type { WorkbenchPanel } from "../workbench/panels";
import { pasteClipboardInto } from "./outsideText";

export const mouseClipboardDelayMs = 100;

/** Binds the gestures for the current panels; the returned function undoes every binding. */
export function bindTerminalMouseClipboard(panels: readonly WorkbenchPanel[], enabled: boolean): () => void {
  const undo: (() => void)[] = [];
  const timers = panels.map((panel) =>
    setTimeout(() => {
      if (panel.type !== PanelType.Terminal || !enabled || !panel.isActive) return;
      const term = panel.terminal as Terminal | null;
      const host = panel.terminalRef?.current ?? null;
      if (!term || !host) return;
      const selection = term.onSelectionChange(() => {
        const text = term.getSelection();
        if (text !== "") void clipboardWriteText(text).catch(() => undefined);
      });
      const onContextMenu = (e: MouseEvent) => {
        e.preventDefault();
        e.stopPropagation();
        pasteClipboardInto(term);
      };
      host.addEventListener("contextmenu", onContextMenu);
      undo.push(() => {
        selection.dispose();
        host.removeEventListener("contextmenu", onContextMenu);
      });
    }, mouseClipboardDelayMs),
  );
  return () => {
    timers.forEach(clearTimeout);
    undo.splice(0).forEach((fn) => fn());
  };
}

/** Keeps the gestures bound to the current panels while the workbench is shown. */
export function TerminalMouseClipboard(): null {
  const panels = useAppStore((s) => s.panels);
  const enabled = useAppStore((s) => s.enableCopyPasteOnRightClick);
  useEffect(() => bindTerminalMouseClipboard(panels, enabled), [panels, enabled]);
  return null;
}
