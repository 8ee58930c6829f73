// Registers the terminal panel with the workbench: how a terminal ends and
// takes the focus, how one starts behind its placeholder, and the mouse
// clipboard gestures. Imported once by the page's root.

import { ptyKill } from "../../ipc/commands";
import { PanelType } from "../../shared/panel";
import { registerPanelKind, registerTerminalPanels, registerWorkbenchCompanion } from "../workbench/panelHost";
import type { WorkbenchPanel } from "../workbench/panels";
import { createTerminalPanel } from "./createTerminalPanel";
import { TerminalMouseClipboard } from "./mouseClipboard";
import { createPendingTerminalPanel } from "./pendingPanel";

/** Ends a terminal that no panel shows: its own clean-up, else its session. */
function endTerminal(panel: WorkbenchPanel): void {
  if (panel.type !== PanelType.Terminal) return;
  if (panel.terminalCleanup) {
    panel.terminalCleanup();
    return;
  }
  (panel.terminal as { dispose?: () => void } | null)?.dispose?.();
  if (panel.ptyPid !== null) void ptyKill({ pid: panel.ptyPid }).catch(() => undefined);
}

registerPanelKind(PanelType.Terminal, {
  end: endTerminal,
  focus: (panel) => {
    if (panel.type !== PanelType.Terminal) return;
    (panel.terminal as { focus?: () => void } | null)?.focus?.();
  },
});
registerTerminalPanels({ start: createTerminalPanel, placeholder: createPendingTerminalPanel });
registerWorkbenchCompanion(TerminalMouseClipboard);
