// Registers this area's panels with the workbench: a `kubectl edit` editor
// closes by cancelling its edit and goes with its terminal; a kubeconfig
// editor with unsaved changes asks before it closes; the menus open the
// kubeconfig editor on the active file. Imported once by the page's root.

import { createElement, useEffect } from "react";
import { saveOrCancelEditInTerminal } from "../../ipc/commands";
import { PanelType } from "../../shared/panel";
import type { WorkbenchPanel } from "../workbench/panels";
import { getAppState } from "../../store/appStore";
import { registerPanelKind, registerPanelOpener, registerWorkbenchCompanion } from "../workbench/panelHost";
import { cancelKubectlEdit, listenForKubectlEditData } from "./kubectlEdit";
import { KubectlEditEditorPanelView } from "./lazyViews";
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

/** The workbench's listener: each announced `kubectl edit` opens its editor panel. */
function listenForKubectlEditPanels(setPanels: (panels: WorkbenchPanel[]) => void): () => void {
  return listenForKubectlEditData(setPanels, (id) => createElement(KubectlEditEditorPanelView, { panelId: id }));
}

/** Listens for `kubectl edit` announcements while the workbench is shown. */
function KubectlEditListener(): null {
  useEffect(() => listenForKubectlEditPanels(getAppState().setPanels), []);
  return null;
}

registerPanelOpener("kubeconfigEditor", openKubeconfigEditorForActiveFile);
registerWorkbenchCompanion(KubectlEditListener);
