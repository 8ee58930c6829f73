// A section opened on one context: its row is expanded once it is listed and held at the top of
// the scrolling box until it stops moving (three frames), 1.5 s pass or the user acts; the
// section stays hidden meanwhile, so the user never sees it scroll.

import { useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";

const revealLimitMs = 1500;

/** Whether the section is still hidden while the row of `target` is brought to the top. */
export function useRevealRow(
  root: RefObject<HTMLElement | null>,
  target: string | undefined,
  targetListed: boolean,
  expand: (key: string) => void,
): boolean {
  const [hidden, setHidden] = useState(!!target);
  const revealed = useRef(false);
  useLayoutEffect(() => {
    if (!target || revealed.current || !targetListed) return;
    revealed.current = true;
    expand(target);
    const started = performance.now();
    let frame = 0;
    let steady = 0;
    let lastTop: number | null = null;
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      cancelAnimationFrame(frame);
      for (const type of ["wheel", "pointerdown", "keydown"]) window.removeEventListener(type, finish, true);
      setHidden(false);
    };
    for (const type of ["wheel", "pointerdown", "keydown"]) window.addEventListener(type, finish, true);
    const step = () => {
      const row = root.current?.querySelector<HTMLElement>(`[data-kc-row="${CSS.escape(target)}"]`);
      if (row) {
        row.scrollIntoView({ block: "start" });
        const top = row.offsetTop;
        steady = top === lastTop ? steady + 1 : 0;
        lastTop = top;
      }
      if (steady >= 3 || performance.now() - started >= revealLimitMs) return finish();
      frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return finish;
  }, [root, target, targetListed, expand]);
  useEffect(() => {
    if (!hidden) return;
    const timer = setTimeout(() => setHidden(false), revealLimitMs);
    return () => clearTimeout(timer);
  }, [hidden]);

  return hidden;
}
