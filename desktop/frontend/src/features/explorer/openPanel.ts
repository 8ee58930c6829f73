// Opens a resource explorer panel on top of the focused cell.

import { createElement } from "react";
import { PanelType } from "../../shared/panel";
import { getAppState } from "../../store/appStore";
import { ResourceExplorerPanel } from "./ResourceExplorerPanel";

export function createResourceExplorerPanel(): void {
  const s = getAppState();
  const id = crypto.randomUUID();
  const view = createElement(ResourceExplorerPanel);
  s.setPanels([
    ...s.panels.map((p) => (p.isActive ? { ...p, isActive: false } : p)),
    { type: PanelType.ResourceExplorer, id, name: "Resources", isActive: true, isReady: true, view },
  ]);
  s.pushPanelToCell(id);
}
