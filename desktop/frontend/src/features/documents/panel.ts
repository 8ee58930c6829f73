import type { PanelBase, PanelType } from "../../shared/panel";

export interface DocumentPanel extends PanelBase {
  type: PanelType.WhatsNew | PanelType.Guide | PanelType.KnownIssues | PanelType.Notices;
  content: string;
}
