// A page, never shipped, for the launch benchmark: the app's splash screen drawn by React the
// way the app's entry draws its root (at once, in the script's own task), with the same style
// sheets and fonts, and nothing else. In a bare window it shows how soon this machine can have
// React draw that screen.
import "./splashStyles";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { SplashScreen } from "../src/features/app/SplashScreen";

const root = createRoot(document.getElementById("root")!);
flushSync(() => root.render(<SplashScreen version="0.6.2" />));
