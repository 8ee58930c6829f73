// Hands the RBAC viewer's panel view and its service-account access view to
// the openers, and its opener to the workbench's menus; imported once by the
// page's root.

import { createElement } from "react";
import { registerPanelOpener } from "../workbench/panelHost";
import { registerRbacLinks } from "../resourceView/rbacLinks";
import { createRbacPanel, registerRbacPanelView } from "./openPanel";
import { RbacPanel } from "./RbacPanel";
import { SubjectBindingsList } from "./SubjectBindingsList";

registerRbacPanelView((panelId, initial) => createElement(RbacPanel, { panelId, initial }));
registerPanelOpener("rbac", () => createRbacPanel());
registerRbacLinks({
  accessView: ({ name, namespace, context, refreshTick, onRetry, onOpen }) =>
    createElement(SubjectBindingsList, {
      subject: { kind: "ServiceAccount", name, namespace },
      context,
      refresh: refreshTick,
      onRetry,
      onOpen,
    }),
  openWhoCan: (request) => createRbacPanel(undefined, request),
});
