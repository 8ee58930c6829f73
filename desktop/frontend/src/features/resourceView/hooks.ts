import { useEffect, useLayoutEffect, useState } from "react";

export const ageRefreshMs = 30_000;

/**
 * The "now" of ages, renewed every 30 s rather than on every draw. While `running` is false
 * it stands still, so a view whose ages are out of sight is not drawn again for them; once
 * running again, a "now" older than the interval is renewed at once.
 */
export function useNow(intervalMs = ageRefreshMs, running = true): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!running) return;
    setNow((prev) => (Date.now() - prev >= intervalMs ? Date.now() : prev));
    const t = setInterval(() => setNow(Date.now()), intervalMs);
    return () => clearInterval(t);
  }, [intervalMs, running]);
  return now;
}

/** The element's client width or height, kept up to date. */
export function useElementSize(el: HTMLElement | null, dimension: "clientWidth" | "clientHeight"): number {
  const [size, setSize] = useState(0);
  useLayoutEffect(() => {
    if (!el) return;
    setSize(el[dimension]);
    const ob = new ResizeObserver(() => setSize(el[dimension]));
    ob.observe(el);
    return () => ob.disconnect();
  }, [el, dimension]);
  return size;
}
