// Registers this area's panels with the workbench: a `kubectl edit` editor
// closes by cancelling its edit and goes with its terminal; a kubeconfig
// editor with unsaved changes asks before it closes; the menus open the
// kubeconfig editor on the active file. Imported once by the page's root.

import { saveOrCancelEditInTerminal } from "../../ipc/commands";
import { PanelType } from "../../shared/panel";
import { getAppState } from "../../store/appStore";
import { registerPanelKind, registerPanelOpener, registerWorkbenchCompanion } from "../workbench/panelHost";
import { KubectlEditListener } from "./KubectlEditEditorPanel";
import { cancelKubectlEdit } from "./kubectlEdit";
import { openKubeconfigEditorForActiveFile } from "./openPanel";

registerPanelKind(PanelType.Editor, {
  takeOverClose: (panel) => {
    void cancelKubectlEdit(panel.id);
    return true;
  },
  closesWith: (panel, closing) =>
    panel.type === PanelType.Editor && closing.type === PanelType.Terminal && panel.relatedTerminalId === closing.id,
  end: (panel) => {
    if (panel.type !== PanelType.Editor) return;
    const { pausedTerminalId, editDataFilePath, editDataFileContent } = panel.terminalKubectlEditData;
    void saveOrCancelEditInTerminal({
      terminalId: pausedTerminalId,
      editDataFilePath,
      editDataFileContent,
      shouldSaveChanges: false,
    }).catch(() => undefined);
  },
});
registerPanelKind(PanelType.KubeconfigEditor, {
  takeOverClose: (panel) => {
    const s = getAppState();
    if (!s.kubeconfigEditorDirtyIds.includes(panel.id)) return false;
    s.setKubeconfigEditorPendingCloseId(panel.id);
    return true;
  },
});
registerPanelOpener("kubeconfigEditor", openKubeconfigEditorForActiveFile);
registerWorkbenchCompanion(KubectlEditListener);
