// What every workbench panel record has; each area declares its own panel
// record on top of it, and features/workbench/panels.ts joins them.

import type { ReactNode } from "react";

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

export interface PanelBase {
  id: string;
  name: string;
  isActive: boolean;
  isReady: boolean;
  /** The element that draws the panel, made once with the record. */
  view: ReactNode;
}
