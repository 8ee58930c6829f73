// Stand-in for the terminal module: a panel record without a shell behind it.

import { createElement } from "react";
import { PanelType } from "../../shared/panel";
import type { ShellProfile } from "../settings/wire";
import type { TerminalPanel } from "./panels";

/** Makes the finished terminal panel record for a profile (or the default shell). */
export async function createTerminalPanel(profile?: ShellProfile | null): Promise<TerminalPanel> {
  const name = profile?.name ?? "Terminal";
  return {
    type: PanelType.Terminal,
    id: crypto.randomUUID(),
    name,
    isActive: true,
    isReady: true,
    view: createElement("div", { "data-testid": "terminal-placeholder", className: "placeholder-terminal" }, name),
    terminalRef: null,
    terminal: null,
    searchAddon: null,
    fitAddon: null,
    resizeObserver: null,
    terminalCleanup: null,
    isShellReady: false,
    isCreating: false,
    ptyPid: null,
    shellProfile: profile ?? null,
    additionalInfo: null,
  };
}

/** The record that stands in a terminal's place while its shell starts. */
export function createPendingTerminalPanel(profile?: ShellProfile | null): TerminalPanel {
  const name = profile?.name ?? "Starting...";
  return {
    type: PanelType.Terminal,
    id: `pending-${crypto.randomUUID()}`,
    name,
    isActive: true,
    isReady: false,
    view: createElement("div", { className: "placeholder-terminal" }),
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
