// The panel records the workbench shows and the grid's shape. The workbench
// knows no panel area: each area adds its record to `PanelRecords` from its
// own module (`declare module "../workbench/panels"`), and `WorkbenchPanel`
// is their union.

import type { PanelBase, PanelType } from "../../shared/panel";

/** A panel with no fields of its own. */
export interface PlainPanel extends PanelBase {
  type: PanelType.Rbac | PanelType.ResourceExplorer;
}

/** One entry per panel record, keyed by the area that declares it. */
export interface PanelRecords {
  plain: PlainPanel;
}

export type WorkbenchPanel = PanelRecords[keyof PanelRecords];

export interface GridLayout {
  rows: number;
  cols: number;
}
