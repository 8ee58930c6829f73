// Opens an RBAC viewer panel on top of the focused cell. The panel's view is
// registered by registerPanel.ts, which also lends the opener and the
// service-account access view to the object views (resourceView/rbacLinks.ts),
// so that this module and the explorer never import the viewer itself.

import { createElement, type ReactNode } from "react";
import { PanelType } from "../../shared/panel";
import { getAppState } from "../../store/appStore";
import type { WorkbenchPanel } from "../workbench/panels";
import type { RbacPanelInitial } from "./model";

export type { RbacPanelInitial };

type ViewFactory = (panelId: string, initial: RbacPanelInitial | undefined) => ReactNode;

let viewFactory: ViewFactory | null = null;

export function registerRbacPanelView(factory: ViewFactory): void {
  viewFactory = factory;
}

export function createRbacPanel(setPanels?: (panels: WorkbenchPanel[]) => void, initial?: RbacPanelInitial): void {
  const s = getAppState();
  const set = typeof setPanels === "function" ? setPanels : s.setPanels;
  const id = crypto.randomUUID();
  const view = viewFactory
    ? viewFactory(id, initial)
    : createElement("div", { className: "placeholder-panel", "data-testid": "rbac-placeholder" }, "RBAC");
  set([
    ...s.panels.map((p) => (p.isActive ? { ...p, isActive: false } : p)),
    { type: PanelType.Rbac, id, name: "RBAC", isActive: true, isReady: true, view },
  ]);
  s.pushPanelToCell(id);
}
