// Opening the kubeconfig editor: one panel per file, activated again when it
// is open already (its unsaved text kept).

import { createElement } from "react";
import type { KubeconfigSource } from "../../ipc/wire";
import { PanelType } from "../../shared/panel";
import { getAppState } from "../../store/appStore";
import { KubeconfigEditorPanelView } from "./lazyViews";
import { panelNameOf, sourceKeyOf, type KubeconfigEditorPanelRecord } from "./panel";

function showOnly(id: string): void {
  const s = getAppState();
  s.setPanels(s.panels.map((p) => (p.isActive === (p.id === id) ? p : { ...p, isActive: p.id === id })));
  if (s.cellStacks.some((stack) => stack.includes(id))) s.bringPanelToTop(id);
  else s.pushPanelToCell(id);
}

export function openKubeconfigEditor(source: KubeconfigSource): void {
  const s = getAppState();
  const sourceKey = sourceKeyOf(source);
  const existing = s.panels.find((p) => p.type === PanelType.KubeconfigEditor && p.sourceKey === sourceKey);
  if (existing) {
    showOnly(existing.id);
    return;
  }
  const id = crypto.randomUUID();
  const record: KubeconfigEditorPanelRecord = {
    type: PanelType.KubeconfigEditor,
    id,
    name: panelNameOf(source),
    isActive: true,
    isReady: true,
    source,
    sourceKey,
    view: createElement(KubeconfigEditorPanelView, { panelId: id }),
  };
  s.setPanels([...s.panels.map((p) => (p.isActive ? { ...p, isActive: false } : p)), record]);
  getAppState().pushPanelToCell(id);
}

export function openKubeconfigEditorForActiveFile(): void {
  const s = getAppState();
  // A file that does not read is still one to open: the editor shows where it breaks.
  const unreadable = s.unreadableKubeconfigs[0];
  const source =
    s.activeDiscoveredContext?.source ??
    s.discoveredContexts[0]?.source ??
    (unreadable ? ({ type: "native", path: unreadable.path } as const) : undefined);
  if (!source) {
    s.setAlert({ status: "warning", message: "No kubeconfig files discovered" });
    return;
  }
  openKubeconfigEditor(source);
}
