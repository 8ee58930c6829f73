// The main window's reveal at start-up, shared by the page's boot script (which shows the window
// with its own splash screen before the view library has loaded) and the application root
// (which shows it itself when nothing did before, as in tests and the development server).

import { mainWindowRestoreMaximized } from "../ipc/commands";
import { windowClose, windowShow } from "../ipc/shell";

const firstFrameAfterShowLimitMs = 300;
let firstFrameMade: () => void = () => {};
/**
 * Settles with the first frame the page makes after the show (or 300 ms after it, in case the
 * window stays hidden and the page makes no frames).
 */
export const firstFrameAfterShow = new Promise<void>((resolve) => (firstFrameMade = resolve));

let shown: Promise<void> | null = null;

/** Restores the maximized state, then shows the window; a failure is only logged. */
export async function revealMainWindow(): Promise<void> {
  // Both requests go at once: the shell carries them out in the order they were sent.
  const restored = mainWindowRestoreMaximized().catch((err: unknown) =>
    console.warn("Could not restore the main window's maximized state", err),
  );
  performance.mark("show requested");
  const showing = windowShow();
  try {
    await restored;
    await showing;
  } catch (err) {
    console.error("Could not show the main window:", err);
  } finally {
    // A frame callback runs with the next frame of a shown page; a hidden page makes none, so
    // after the limit the rest goes on anyway.
    const made = () => setTimeout(firstFrameMade, 0);
    setTimeout(made, firstFrameAfterShowLimitMs);
    requestAnimationFrame(() => {
      performance.mark("first frame after show");
      made();
    });
  }
}

/** The boot script's reveal: remembered, so the root does not show the window a second time. */
export function revealFromBoot(): Promise<void> {
  return (shown ??= revealMainWindow());
}

/** Whether the boot script has already asked for the show in this page. */
export const shownByBoot = () => shown !== null;

let rootMounted = false;
/** Called by the root when its first view is in the document. */
export function markRootMounted(): void {
  rootMounted = true;
}
export const isRootMounted = () => rootMounted;

/**
 * A page that fails to start leaves no visible window: once the show that went before has been
 * carried out, the window is closed again, which the back end turns into hiding it (or, without a
 * tray, minimizing it) as for the title bar's close button.
 */
export async function startFailed(what: string, err: unknown): Promise<void> {
  console.error(`The page could not start: ${what}`, err);
  await shown;
  await windowClose().catch((closeErr: unknown) => console.error("Could not hide the main window:", closeErr));
}
