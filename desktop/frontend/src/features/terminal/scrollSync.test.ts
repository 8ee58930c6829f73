import type { Terminal } from "@xterm/xterm";
import { describe, expect, it } from "vitest";
import { syncScrollBarPerFrame } from "./scrollSync";

// The widget's viewport as far as the scroll bar goes: a sync without arguments brings the bar
// to the buffer's line; scrollLines moves relative to where the bar stands.
function widget() {
  const buffer = { ydisp: 0 };
  const bar = { top: 0, syncs: 0, moves: [] as number[] };
  const viewport = {
    _sync(ydisp: number = buffer.ydisp) {
      bar.syncs += 1;
      bar.top = ydisp;
    },
    scrollLines(disp: number) {
      bar.moves.push(bar.top + disp);
    },
  };
  // The buffer fires its scroll event for each line it scrolls.
  const scroll = (lines: number) => {
    for (let i = 0; i < lines; i++) {
      buffer.ydisp += 1;
      viewport._sync();
    }
  };
  const frames = new Map<number, () => void>();
  let next = 0;
  const frame = (run: () => void) => {
    frames.set(++next, run);
    return next;
  };
  const cancelFrame = (id: number) => void frames.delete(id);
  const runFrames = () => {
    const due = [...frames.values()];
    frames.clear();
    due.forEach((run) => run());
  };
  const term = { _core: { _viewport: viewport } } as unknown as Terminal;
  return { buffer, bar, viewport, scroll, term, frame, cancelFrame, runFrames, frames };
}

describe("syncScrollBarPerFrame", () => {
  it("brings the bar up to date once per frame, to where the output is then", () => {
    const w = widget();
    expect(syncScrollBarPerFrame(w.term, w.frame, w.cancelFrame)).not.toBeNull();
    w.scroll(25_000);
    expect(w.bar).toMatchObject({ syncs: 0, top: 0 });
    expect(w.frames.size).toBe(1);
    w.runFrames();
    expect(w.bar).toMatchObject({ syncs: 1, top: 25_000 });
    w.runFrames();
    expect(w.bar.syncs).toBe(1); // nothing new: no frame asked for

    // The widget's own queued sync (it passes the line) goes through at once.
    w.viewport._sync(7);
    expect(w.bar).toMatchObject({ syncs: 2, top: 7 });
  });

  it("brings the bar up to date before a scroll the terminal asks for, so it moves from where the output is", () => {
    const w = widget();
    syncScrollBarPerFrame(w.term, w.frame, w.cancelFrame);
    w.scroll(300);
    w.viewport.scrollLines(-5);
    expect(w.bar.moves).toEqual([295]);
    expect(w.frames.size).toBe(0); // the waiting sync was done, not done twice
    w.runFrames();
    expect(w.bar.syncs).toBe(1);
  });

  it("gives the widget its own syncing back at clean-up, and leaves a widget without that viewport as it is", () => {
    const w = widget();
    const cleanup = syncScrollBarPerFrame(w.term, w.frame, w.cancelFrame);
    w.scroll(3);
    cleanup?.();
    w.runFrames();
    expect(w.bar.syncs).toBe(0); // the waiting sync is dropped
    // What scrolls afterwards (the reset before the widget is disposed) syncs at once, while the
    // widget can still measure itself: no frame may reach a disposed widget.
    w.scroll(2);
    expect(w.bar).toMatchObject({ syncs: 2, top: 5 });
    expect(w.frames.size).toBe(0);
    w.viewport.scrollLines(-1);
    expect(w.bar.moves).toEqual([4]);

    for (const core of [undefined, {}, { _viewport: { _sync: 1 } }]) {
      const term = { _core: core } as unknown as Terminal;
      expect(syncScrollBarPerFrame(term, w.frame, w.cancelFrame)).toBeNull();
      expect(term).toEqual({ _core: core });
    }
  });
});
