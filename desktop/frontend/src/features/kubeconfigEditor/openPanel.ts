// Stand-in opener of the kubeconfig editor for the active context's file: one
// editor per source, activated again when it is already open.

import { createElement } from "react";
import type { KubeconfigSource } from "../../ipc/wire";
import { PanelType } from "../../shared/panel";
import { getAppState } from "../../store/appStore";

export function openKubeconfigEditorForActiveFile(): void {
  const s = getAppState();
  const source = s.activeDiscoveredContext?.source;
  if (!source) {
    s.setAlert({ status: "warning", message: "No active kubeconfig to edit" });
    return;
  }
  openKubeconfigEditor(source);
}

export function openKubeconfigEditor(source: KubeconfigSource): void {
  const s = getAppState();
  const sourceKey = JSON.stringify(source);
  const existing = s.panels.find((p) => p.type === PanelType.KubeconfigEditor && p.sourceKey === sourceKey);
  if (existing) {
    s.setPanels(s.panels.map((p) => (p.isActive === (p.id === existing.id) ? p : { ...p, isActive: p.id === existing.id })));
    if (s.cellStacks.some((stack) => stack.includes(existing.id))) s.bringPanelToTop(existing.id);
    else s.pushPanelToCell(existing.id);
    return;
  }
  const id = crypto.randomUUID();
  const name = source.path.split("/").pop() || source.path;
  const view = createElement("div", { className: "placeholder-panel", "data-testid": "kubeconfig-editor-placeholder" }, name);
  s.setPanels([
    ...s.panels.map((p) => (p.isActive ? { ...p, isActive: false } : p)),
    { type: PanelType.KubeconfigEditor, id, name, isActive: true, isReady: true, view, source, sourceKey },
  ]);
  s.pushPanelToCell(id);
}
