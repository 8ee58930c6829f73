import type { PanelBase, PanelType } from "../../shared/panel";

declare module "../workbench/panels" {
  interface PanelRecords {
    document: DocumentPanel;
  }
}

export interface DocumentPanel extends PanelBase {
  type: PanelType.WhatsNew | PanelType.Guide | PanelType.KnownIssues | PanelType.Notices;
  content: string;
}
