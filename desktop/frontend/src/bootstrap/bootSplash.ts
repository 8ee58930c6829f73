// The splash screen drawn by the boot script with plain DOM, before the view library has loaded:
// the same markup as the root's `SplashScreen`, so the root's first view replaces it with an
// identical one. What it learnt meanwhile (the version, the spinner's phase) is handed on.

let knownVersion = "";
let spinnerStart: CSSNumberish | null = null;

export interface BootSplash {
  setVersion(version: string): void;
  /** Keeps the spinner's phase for the root's splash screen, just before that replaces this one. */
  handOver(): void;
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
  return {
    setVersion(v) {
      knownVersion = v;
      version.textContent = `v${v}`;
    },
    handOver() {
      spinnerStart = spinner.getAnimations?.()[0]?.startTime ?? null;
    },
  };
}

/** The application version the boot splash shows, or "" while it is not known. */
export const bootSplashVersion = () => knownVersion;

/** Starts a spinner where the boot splash's left off (once; later splash screens start afresh). */
export function continueBootSpinner(spinner: Element): void {
  const start = spinnerStart;
  spinnerStart = null;
  if (start === null) return;
  const animation = spinner.getAnimations?.()[0];
  if (animation) animation.startTime = start;
}
