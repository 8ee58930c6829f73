// Opens an RBAC viewer panel on top of the focused cell. The panel's view, and
// the service-account access view of the explorer's object detail, are
// registered by the page's entry (registerPanel.ts), so that the explorer can
// open a panel and show that view without importing the viewer itself.

import { createElement, type ReactNode } from "react";
import { PanelType } from "../../shared/panel";
import { getAppState } from "../../store/appStore";
import type { AccessViewProps } from "../explorer/model";
import type { WorkbenchPanel } from "../workbench/panels";
import type { RbacPanelInitial } from "./model";

export type { RbacPanelInitial };

type ViewFactory = (panelId: string, initial: RbacPanelInitial | undefined) => ReactNode;

let viewFactory: ViewFactory | null = null;

export function registerRbacPanelView(factory: ViewFactory): void {
  viewFactory = factory;
}

type AccessView = (props: AccessViewProps) => ReactNode;

let accessView: AccessView | null = null;

export function registerRbacAccessView(view: AccessView): void {
  accessView = view;
}

/** The service-account access view for the explorer's object detail, once registered. */
export function rbacAccessView(): AccessView | null {
  return accessView;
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
