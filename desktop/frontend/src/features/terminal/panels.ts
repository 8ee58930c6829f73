import type { ReactNode } from "react";
import type { PanelBase, PanelType } from "../../shared/panel";
import type { ShellProfile } from "../../ipc/settingsWire";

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

export interface TerminalKubectlEditData {
  editDataFilePath: string;
  editDataFileContent: string;
  pausedTerminalId: string;
}

/** The built-in editor that a terminal's `kubectl edit` opens. */
export interface EditorPanel extends PanelBase {
  type: PanelType.Editor;
  relatedTerminalId: string;
  terminalKubectlEditData: TerminalKubectlEditData;
  originalContent: string;
}
