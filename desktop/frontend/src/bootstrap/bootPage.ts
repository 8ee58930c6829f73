// The page's start, before the view library has loaded: the splash screen drawn with plain DOM
// and the window shown with it; only then the module that draws the root view, whose first view
// replaces this splash screen with the same one.

import { appVersion } from "../ipc/shell";
import { drawBootSplash } from "./bootSplash";
import { firstFrameAfterShow, revealFromBoot, startFailed } from "./startupWindow";

export interface RootModule {
  /** Draws the root view into the element at once; answers whether its first view got there. */
  renderRoot(root: HTMLElement): boolean;
}

/**
 * Starts the page in `root`. A failure to load the root's module, or a first drawing of the root
 * that fails, puts the window away again, as if it had never been shown.
 */
export async function bootPage(root: HTMLElement, loadRoot: () => Promise<RootModule>): Promise<void> {
  document.documentElement.setAttribute("data-platform", "other");
  const splash = drawBootSplash(root);
  void revealFromBoot();
  appVersion().then(
    (v) => splash.setVersion(v),
    () => undefined,
  );
  // The view library is compiled on the thread that makes the frames: not before the window's
  // first frame with the splash screen.
  await firstFrameAfterShow;
  let rootModule: RootModule;
  try {
    rootModule = await loadRoot();
  } catch (err) {
    return startFailed("its code could not be loaded", err);
  }
  let drawn = false;
  let failure: unknown = null;
  try {
    drawn = rootModule.renderRoot(root);
  } catch (err) {
    failure = err;
  }
  if (!drawn) return startFailed("the root view could not be drawn", failure);
}
