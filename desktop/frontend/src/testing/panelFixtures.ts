// Panel records as the workbench holds them, for tests that arrange the
// workbench by hand instead of opening panels.

import { PanelType } from "../shared/panel";
import type { TerminalPanel } from "../features/terminal/panels";
import type { WorkbenchPanel } from "../features/workbench/panels";

/** A terminal whose shell is ready, with no widget; `overrides` sets any field. */
export function terminalPanel(id: string, overrides: Partial<TerminalPanel> = {}): TerminalPanel {
  return {
    type: PanelType.Terminal,
    id,
    name: id,
    isActive: false,
    isReady: true,
    view: null,
    terminalRef: null,
    terminal: null,
    searchAddon: null,
    fitAddon: null,
    resizeObserver: null,
    terminalCleanup: null,
    isShellReady: true,
    isCreating: false,
    ptyPid: null,
    shellProfile: null,
    additionalInfo: null,
    ...overrides,
  };
}

/** A panel with nothing of its own to close (an RBAC viewer). */
export function plainPanel(id: string, isActive = false): WorkbenchPanel {
  return { type: PanelType.Rbac, id, name: id, isActive, isReady: true, view: null };
}
