import type { ReactNode } from "react";
import type { CompletionItem, KubeconfigSource, ShellProfile } from "../ipc/types";

export enum PanelType {
  Terminal = "Terminal",
  Editor = "Editor",
  WhatsNew = "WhatsNew",
  Guide = "Guide",
  Rbac = "Rbac",
  Notices = "Notices",
  KnownIssues = "KnownIssues",
  KubeconfigEditor = "KubeconfigEditor",
  ResourceExplorer = "ResourceExplorer",
}

interface PanelBase {
  id: string;
  name: string;
  isActive: boolean;
  isReady: boolean;
  /** The element that draws the panel, made once with the record. */
  view: ReactNode;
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

export interface TerminalKubectlEditData {
  editDataFilePath: string;
  editDataFileContent: string;
  pausedTerminalId: string;
}

export interface EditorPanel extends PanelBase {
  type: PanelType.Editor;
  relatedTerminalId: string;
  terminalKubectlEditData: TerminalKubectlEditData;
  originalContent: string;
}

export interface KubeconfigEditorPanel extends PanelBase {
  type: PanelType.KubeconfigEditor;
  source: KubeconfigSource;
  sourceKey: string;
}

export interface PlainPanel extends PanelBase {
  type: PanelType.Rbac | PanelType.ResourceExplorer;
}

export interface DocumentPanel extends PanelBase {
  type: PanelType.WhatsNew | PanelType.Guide | PanelType.KnownIssues | PanelType.Notices;
  content: string;
}

export type WorkbenchPanel = TerminalPanel | EditorPanel | KubeconfigEditorPanel | PlainPanel | DocumentPanel;

export type AlertStatus = "success" | "error" | "warning" | "info";

export interface AppAlert {
  message: string;
  status: AlertStatus;
  infinite?: boolean;
  onClick?: () => void;
}

export type SettingsSectionType = "general" | "terminal" | "kubeconfig" | "actionWheel" | "tools" | "shortcuts" | "about";

export type SettingsSection =
  | { type: Exclude<SettingsSectionType, "kubeconfig"> }
  | { type: "kubeconfig"; expandedContextKey?: string };

export type ConnectionStatus = "unknown" | "connected" | "disconnected";

export type FeedbackModalType = "feedback" | "bug";

export interface GridLayout {
  rows: number;
  cols: number;
}

export interface ScreenRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export type { CompletionItem };
