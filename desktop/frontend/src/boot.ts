// The page's entry: links the style sheets and fonts (so the document asks for them before
// anything is drawn) and starts the page; the view library and the root view load later, in
// their own chunk.
import "./bootstrap/scriptStarted";
import "@xterm/xterm/css/xterm.css";
import "@fontsource/ibm-plex-sans/400.css";
import "@fontsource/ibm-plex-sans/500.css";
import "@fontsource/ibm-plex-sans/600.css";
import "@fontsource/ibm-plex-mono/400.css";
import "@fontsource/ibm-plex-mono/500.css";
import "@fontsource/ibm-plex-mono/600.css";
import "./styles.css";
// The workbench's own sheets, in the order its chunk would carry them. A sheet that arrives
// with a chunk is linked when the chunk loads, and while it is pending the web view paints
// none of the page but its background: the splash screen would blink out just before the
// workbench replaces it.
import "./features/editor/editor.css";
import "./features/resourceView/resourceView.css";
import "./features/contexts/kubeconfigSettings.css";
import "./features/settings/settings.css";
import "./features/trust/trust.css";
import "./features/contexts/sidebars.css";
import "./features/rbac/rbac.css";
import { bootPage } from "./bootstrap/bootPage";

void bootPage(document.getElementById("root")!, () => import("./main"));
