// Stand-in opener of the RBAC viewer panel.

import { createElement } from "react";
import { PanelType } from "../../shared/panel";
import { getAppState } from "../../store/appStore";

export function createRbacPanel(): void {
  const s = getAppState();
  const id = crypto.randomUUID();
  const view = createElement("div", { className: "placeholder-panel", "data-testid": "rbac-placeholder" }, "RBAC");
  s.setPanels([
    ...s.panels.map((p) => (p.isActive ? { ...p, isActive: false } : p)),
    { type: PanelType.Rbac, id, name: "RBAC", isActive: true, isReady: true, view },
  ]);
  s.pushPanelToCell(id);
}
