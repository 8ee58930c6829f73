// Long lists draw only the rows in sight: the rows' tops (a running sum of their fixed
// heights), the scroll position of the list's scroller, and the window of rows to draw with
// the space that stands in for those above and below it.

import { useLayoutEffect, useMemo, useState } from "react";

/** Rows drawn beyond each edge of the view, so that Tab and the arrow keys find a row. */
export const overscanRows = 6;
/** The view's height before the first layout (and where there is none, as in tests). */
export const unmeasuredViewHeight = 1000;

export interface RowWindow {
  start: number;
  end: number;
  /** Heights in pixels of the rows above `start` and below `end`. */
  before: number;
  after: number;
}

/** `tops[i]` is where row i starts; `tops[n]` is the height of all n rows. */
export function rowTops(heights: readonly number[]): number[] {
  const tops = new Array<number>(heights.length + 1);
  tops[0] = 0;
  for (let i = 0; i < heights.length; i++) tops[i + 1] = tops[i] + heights[i];
  return tops;
}

/** The first row that ends below `y` (the last row when none does). */
function rowAt(tops: readonly number[], y: number): number {
  let lo = 0;
  let hi = tops.length - 2;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (tops[mid + 1] <= y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

export function rowWindow(tops: readonly number[], scrollTop: number, viewHeight: number, overscan = overscanRows): RowWindow {
  const count = tops.length - 1;
  if (count <= 0) return { start: 0, end: 0, before: 0, after: 0 };
  const first = rowAt(tops, Math.max(0, scrollTop));
  const last = rowAt(tops, Math.max(0, scrollTop + viewHeight - 1));
  const start = Math.max(0, first - overscan);
  const end = Math.min(count, last + 1 + overscan);
  return { start, end, before: tops[start], after: tops[count] - tops[end] };
}

interface View {
  top: number;
  height: number;
}

/**
 * The window of rows to draw for the list whose rows sit in `rows` inside the scrolling
 * element `scroller` (anything above the rows inside the scroller is allowed for); both are
 * elements held in state by callback refs, so that a list shown later is followed too. The
 * view is read again on scroll and on resize; a scroll within one `step` of pixels changes
 * nothing.
 */
export function useRowWindow(scroller: HTMLElement | null, rows: HTMLElement | null, tops: readonly number[], step: number): RowWindow {
  const [view, setView] = useState<View>({ top: 0, height: 0 });
  useLayoutEffect(() => {
    const el = scroller;
    if (!el) return;
    const measure = () => {
      const list = rows;
      const offset = list ? list.getBoundingClientRect().top - el.getBoundingClientRect().top + el.scrollTop : 0;
      const top = Math.max(0, Math.floor((el.scrollTop - offset) / step) * step);
      const height = el.clientHeight;
      setView((prev) => (prev.top === top && prev.height === height ? prev : { top, height }));
    };
    measure();
    el.addEventListener("scroll", measure, { passive: true });
    const resize = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    resize?.observe(el);
    return () => {
      el.removeEventListener("scroll", measure);
      resize?.disconnect();
    };
  }, [scroller, rows, step]);
  const height = view.height > 0 ? view.height : unmeasuredViewHeight;
  // The scroll position is rounded down to `step`: one more step of rows keeps the view filled.
  return useMemo(() => rowWindow(tops, view.top, height + step), [tops, view.top, height, step]);
}
