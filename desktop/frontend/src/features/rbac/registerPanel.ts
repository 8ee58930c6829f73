// Hands the RBAC viewer's panel view and its service-account access view to
// the openers; imported once by the page's entry.

import { createElement } from "react";
import { registerRbacAccessView, registerRbacPanelView } from "./openPanel";
import { RbacPanel } from "./RbacPanel";
import { SubjectBindingsList } from "./SubjectBindingsList";

registerRbacPanelView((panelId, initial) => createElement(RbacPanel, { panelId, initial }));
registerRbacAccessView(({ name, namespace, context, refreshTick, onRetry, onOpen }) =>
  createElement(SubjectBindingsList, {
    subject: { kind: "ServiceAccount", name, namespace },
    context,
    refresh: refreshTick,
    onRetry,
    onOpen,
  }),
);
