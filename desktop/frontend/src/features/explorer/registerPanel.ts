// Lets the menus open the resource explorer by name; imported once by the
// page's root.

import { registerPanelOpener } from "../workbench/panelHost";
import { createResourceExplorerPanel } from "./openPanel";

registerPanelOpener("resourceExplorer", createResourceExplorerPanel);
