// What the RBAC viewer lends the object views, registered by
// rbac/registerPanel.ts so that neither the explorer nor this folder imports
// the viewer: the service-account access view of the object detail, the opener
// of an RBAC panel on a who-can query, and the who-can handler of an enclosing
// RBAC panel (a who-can button inside the panel hands its query there instead
// of opening a new panel).

import { createContext, useContext, type ReactNode } from "react";
import type { KubeconfigSourceRef } from "../../ipc/wire";
import type { AccessViewProps } from "./model";

export interface WhoCanQuery {
  group: string;
  resource: string;
  verb: string;
  namespaced: boolean;
  namespace: string | null;
}

export interface WhoCanPanelRequest {
  whoCan: WhoCanQuery;
  pin: { context: string | null; namespace: string | null; source: KubeconfigSourceRef | null } | null;
}

type AccessView = (props: AccessViewProps) => ReactNode;

const links: { accessView: AccessView | null; openWhoCan: ((request: WhoCanPanelRequest) => void) | null } = {
  accessView: null,
  openWhoCan: null,
};

export function registerRbacLinks(registered: { accessView: AccessView; openWhoCan: (request: WhoCanPanelRequest) => void }): void {
  links.accessView = registered.accessView;
  links.openWhoCan = registered.openWhoCan;
}

/** The service-account access view for the object detail, once registered. */
export function rbacAccessView(): AccessView | null {
  return links.accessView;
}

export function openWhoCanPanel(request: WhoCanPanelRequest): void {
  links.openWhoCan?.(request);
}

export const WhoCanHandlerContext = createContext<((query: WhoCanQuery) => void) | null>(null);

export function useWhoCanHandler(): ((query: WhoCanQuery) => void) | null {
  return useContext(WhoCanHandlerContext);
}
