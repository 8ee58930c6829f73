// Stand-in opener of the resource explorer panel.

import { createElement } from "react";
import { PanelType } from "../../shared/panel";
import { getAppState } from "../../store/appStore";

export function createResourceExplorerPanel(): void {
  const s = getAppState();
  const id = crypto.randomUUID();
  const view = createElement("div", { className: "placeholder-panel", "data-testid": "resource-explorer-placeholder" }, "Resources");
  s.setPanels([
    ...s.panels.map((p) => (p.isActive ? { ...p, isActive: false } : p)),
    { type: PanelType.ResourceExplorer, id, name: "Resources", isActive: true, isReady: true, view },
  ]);
  s.pushPanelToCell(id);
}
