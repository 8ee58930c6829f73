import "./bootstrap/scriptStarted";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import "@xterm/xterm/css/xterm.css";
import "@fontsource/ibm-plex-sans/400.css";
import "@fontsource/ibm-plex-sans/500.css";
import "@fontsource/ibm-plex-sans/600.css";
import "@fontsource/ibm-plex-mono/400.css";
import "@fontsource/ibm-plex-mono/500.css";
import "@fontsource/ibm-plex-mono/600.css";
import "./styles.css";
import { AppErrorBoundary } from "./features/app/AppErrorBoundary";
import { AppRoot } from "./features/app/AppRoot";
import { installMonacoEnvironment } from "./bootstrap/monacoEnvironment";

performance.mark("modules evaluated");
installMonacoEnvironment();
document.documentElement.setAttribute("data-platform", "other");

// Drawn at once rather than in a later task: the window is shown when the root first draws.
const root = createRoot(document.getElementById("root")!);
flushSync(() =>
  root.render(
    <AppErrorBoundary>
      <AppRoot />
    </AppErrorBoundary>,
  ),
);
