// The record that stands in a terminal's place while its shell starts.

import { createElement } from "react";
import { PanelType } from "../../shared/panel";
import type { ShellProfile } from "../../ipc/settingsWire";
import { newTerminalId } from "./launch";
import { TerminalPanelView } from "./TerminalPanelView";
import type { TerminalPanel } from "./panels";

export function createPendingTerminalPanel(profile?: ShellProfile | null): TerminalPanel {
  const name = profile?.name ?? "Starting...";
  const id = `pending-${newTerminalId()}`;
  return {
    type: PanelType.Terminal,
    id,
    name,
    isActive: true,
    isReady: false,
    view: createElement(TerminalPanelView, { terminalId: id }),
    terminalRef: null,
    terminal: null,
    searchAddon: null,
    fitAddon: null,
    resizeObserver: null,
    terminalCleanup: null,
    isShellReady: false,
    isCreating: true,
    ptyPid: null,
    shellProfile: profile ?? null,
    additionalInfo: null,
  };
}
