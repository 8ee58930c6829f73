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
import { bootPage } from "./bootstrap/bootPage";

void bootPage(document.getElementById("root")!, () => import("./main"));
