import type { ReactNode } from "react";
import type { PanelBase, PanelType } from "../../shared/panel";
import type { ShellProfile } from "../../ipc/settingsWire";

declare module "../workbench/panels" {
  interface PanelRecords {
    terminal: TerminalPanel;
  }
}

export interface TerminalPanel extends PanelBase {
  type: PanelType.Terminal;
  terminalRef: { current: HTMLElement | null } | null;
  terminal: unknown;
  searchAddon: unknown;
  fitAddon: unknown;
  resizeObserver: ResizeObserver | null;
  terminalCleanup: (() => void) | null;
  isShellReady: boolean;
  isCreating: boolean;
  ptyPid: number | null;
  shellProfile: ShellProfile | null;
  additionalInfo: ReactNode | null;
}
