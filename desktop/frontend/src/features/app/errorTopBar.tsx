// The error page's full top bar. It loads with the workbench's code, so the
// first screen does not wait for the menus.

import { TopBar } from "./TopBar";
import { defaultDeps } from "./deps";

export default function ErrorTopBar() {
  return <TopBar deps={defaultDeps} />;
}
