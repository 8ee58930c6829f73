// The widget brings its scroll bar up to date for every line its output scrolls: a flood of
// output scrolls some 25,000 times per MB, and each time the bar's dimensions and position are
// computed and its elements touched, which took the page about a third of its time per MB.
// Here those syncs wait for the next frame, where one brings the bar up to where the output is;
// the screen is drawn at frames too, so what shows is the same. A scroll asked for through the
// viewport (the terminal's scrollLines) brings the bar up to date first, so it moves from where
// the output is, as before. This reaches into the widget's private viewport: a release of the
// widget without it is left as it is.

import type { Terminal } from "@xterm/xterm";

type Method = (...args: unknown[]) => unknown;

interface ViewportLike {
  _sync: Method;
  scrollLines?: Method;
  scrollToLine?: Method;
}

function viewportOf(term: Terminal): ViewportLike | null {
  const viewport = (term as unknown as { _core?: { _viewport?: unknown } })._core?._viewport;
  if (typeof viewport !== "object" || viewport === null) return null;
  return typeof (viewport as { _sync?: unknown })._sync === "function" ? (viewport as ViewportLike) : null;
}

/**
 * Makes `term`'s scroll bar sync once per frame rather than once per scrolled line. Returns the
 * clean-up, for a widget about to be disposed (it drops a sync still waiting and gives the
 * widget its own syncing back), or null where the widget has no such viewport.
 */
export function syncScrollBarPerFrame(
  term: Terminal,
  frame: (run: () => void) => number = (run) => requestAnimationFrame(run),
  cancelFrame: (id: number) => void = (id) => cancelAnimationFrame(id),
): (() => void) | null {
  const viewport = viewportOf(term);
  if (!viewport) return null;
  const sync = viewport._sync;
  let waiting: number | undefined;
  const drop = () => {
    if (waiting !== undefined) cancelFrame(waiting);
    waiting = undefined;
  };
  const syncWaiting = () => {
    if (waiting === undefined) return;
    drop();
    sync.call(viewport);
  };
  viewport._sync = (...args: unknown[]) => {
    // Without arguments it comes from the buffer's scroll event; with them, from the widget's
    // own frame-queued sync (after a resize), which goes through at once.
    if (args.length > 0) return sync.apply(viewport, args);
    waiting ??= frame(syncWaiting);
    return undefined;
  };
  const moved: { name: "scrollLines" | "scrollToLine"; move: Method }[] = [];
  for (const name of ["scrollLines", "scrollToLine"] as const) {
    const move = viewport[name];
    if (typeof move !== "function") continue;
    moved.push({ name, move });
    viewport[name] = (...args: unknown[]) => {
      syncWaiting();
      return move.apply(viewport, args);
    };
  }
  // The widget's own ways come back, so what scrolls while it is reset and disposed syncs at
  // once, while the widget can still measure itself.
  return () => {
    drop();
    viewport._sync = sync;
    for (const { name, move } of moved) viewport[name] = move;
  };
}
