// The splash screen drawn by the boot script with plain DOM, before the view library has loaded:
// the same markup as the root's `SplashScreen`, so the root's first view replaces it with an
// identical one, which starts with the version this one has learnt.

let knownVersion = "";

export interface BootSplash {
  setVersion(version: string): void;
}

/**
 * Every splash spinner turns in step with the page's clock, so one that replaces another (the
 * root's for the boot script's, the workbench's loading screen for the root's) goes on from the
 * same angle instead of jumping back to its start.
 */
export function alignSpinner(spinner: Element): void {
  const animation = spinner.getAnimations?.()[0];
  if (animation) animation.startTime = 0;
}

function div(className: string, text?: string): HTMLDivElement {
  const el = document.createElement("div");
  el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

export function drawBootSplash(root: HTMLElement): BootSplash {
  const splash = div("splash");
  splash.setAttribute("data-drag-region", "true");
  splash.setAttribute("data-testid", "splash-screen");
  const version = div("splash-version", "v");
  const spinner = div("splash-spinner");
  spinner.setAttribute("role", "progressbar");
  spinner.setAttribute("aria-label", "loading");
  splash.append(div("splash-title", "QuelmarIDE"), version, spinner);
  root.replaceChildren(splash);
  alignSpinner(spinner);
  return {
    setVersion(v) {
      knownVersion = v;
      version.textContent = `v${v}`;
    },
  };
}

/** The application version the boot splash shows, or "" while it is not known. */
export const bootSplashVersion = () => knownVersion;
