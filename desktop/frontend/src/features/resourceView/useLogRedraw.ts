// When the log viewer draws: at most once per animation frame, new lines alone no more often
// than `bufferRedrawGap`, and nothing while it is out of sight. It also measures the viewer.

import { useCallback, useEffect, useRef, useState } from "react";
import type { LogBuffer } from "./logBuffer";

/** The least time between two drawings for new lines alone. */
export const bufferRedrawGap = 500;

/** Where the viewer is scrolled to, how large it is and how wide one character is. */
export interface LogViewerMetrics {
  top: number;
  height: number;
  width: number;
  charWidth: number;
}

export function useLogRedraw(buffer: LogBuffer) {
  const scroller = useRef<HTMLDivElement>(null);
  const metrics = useRef<LogViewerMetrics>({ top: 0, height: 0, width: 0, charWidth: 7.8 });
  const [, setFrame] = useState(0);
  const frame = useRef(0);
  const visible = useRef(true);
  const missed = useRef(false);

  const lastDraw = useRef(0);
  const later = useRef<ReturnType<typeof setTimeout> | null>(null);
  // The next animation frame draws; new lines wait until `bufferRedrawGap` has passed since the
  // last drawing, so a busy log costs a few frames a second, while the user's own scrolling,
  // resizing and searching draw on the next frame.
  const redraw = useCallback((forLines = false) => {
    if (!visible.current) {
      missed.current = true;
      return;
    }
    if (frame.current) return;
    const wait = lastDraw.current + bufferRedrawGap - Date.now();
    if (forLines && wait > 0) {
      later.current ??= setTimeout(() => {
        later.current = null;
        redraw();
      }, wait);
      return;
    }
    if (later.current) clearTimeout(later.current);
    later.current = null;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      lastDraw.current = Date.now();
      setFrame((n) => n + 1);
    });
  }, []);

  useEffect(() => buffer.subscribe(() => redraw(true)), [buffer, redraw]);
  useEffect(
    () => () => {
      cancelAnimationFrame(frame.current);
      if (later.current) clearTimeout(later.current);
    },
    [],
  );

  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const measure = () => {
      const probe = el.querySelector<HTMLElement>(".log-measure");
      const m = metrics.current;
      m.height = el.clientHeight;
      m.width = el.clientWidth;
      if (probe && probe.getBoundingClientRect().width > 0) m.charWidth = probe.getBoundingClientRect().width / 100;
      redraw();
    };
    measure();
    const resize = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    resize?.observe(el);
    // Behind another tab or panel the viewer draws nothing; it catches up once it shows again.
    const sight =
      typeof IntersectionObserver === "undefined"
        ? null
        : new IntersectionObserver((entries) => {
            visible.current = entries.some((e) => e.isIntersecting);
            if (visible.current && missed.current) {
              missed.current = false;
              measure();
            }
          });
    sight?.observe(el);
    return () => {
      resize?.disconnect();
      sight?.disconnect();
    };
  }, [redraw]);

  return { scroller, metrics, redraw };
}
