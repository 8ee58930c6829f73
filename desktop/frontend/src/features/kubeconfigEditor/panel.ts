import type { KubeconfigSource } from "../../ipc/wire";
import type { PanelBase, PanelType } from "../../shared/panel";

export interface KubeconfigEditorPanel extends PanelBase {
  type: PanelType.KubeconfigEditor;
  source: KubeconfigSource;
  sourceKey: string;
}
