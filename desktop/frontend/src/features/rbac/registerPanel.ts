// Hands the RBAC viewer's view to its opener; imported once by the page's entry.

import { createElement } from "react";
import { registerRbacPanelView } from "./openPanel";
import { RbacPanel } from "./RbacPanel";

registerRbacPanelView((panelId, initial) => createElement(RbacPanel, { panelId, initial }));
