// The panel records the workbench shows, one kind per area, and the grid's
// shape.

import type { PanelBase, PanelType } from "../../shared/panel";
import type { DocumentPanel } from "../documents/panel";
import type { KubeconfigEditorPanelRecord } from "../kubeconfigEditor/panel";
import type { EditorPanel, TerminalPanel } from "../terminal/panels";

export interface PlainPanel extends PanelBase {
  type: PanelType.Rbac | PanelType.ResourceExplorer;
}

export type WorkbenchPanel = TerminalPanel | EditorPanel | KubeconfigEditorPanelRecord | PlainPanel | DocumentPanel;

export interface GridLayout {
  rows: number;
  cols: number;
}
