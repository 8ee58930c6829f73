// Keeps an editor view laid out to its parent: after the parent's size has
// stopped changing for a short while, and once on the next frame.

import { useEffect } from "react";

export const editorLayoutSettleMs = 50;

interface Layoutable {
  layout(dimension?: { width: number; height: number }): void;
}

/**
 * Observes `parent` and lays `view` out after each size change settles.
 * `explicit` gives the view the parent's size (the diff view needs it).
 */
export function observeEditorLayout(parent: HTMLElement, view: Layoutable, explicit: boolean): () => void {
  let timer: ReturnType<typeof setTimeout> | null = null;
  const apply = () => {
    if (explicit) view.layout({ width: parent.clientWidth, height: parent.clientHeight });
    else view.layout();
  };
  const observer = new ResizeObserver(() => {
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      apply();
    }, editorLayoutSettleMs);
  });
  observer.observe(parent);
  const frame = requestAnimationFrame(apply);
  return () => {
    observer.disconnect();
    cancelAnimationFrame(frame);
    if (timer !== null) clearTimeout(timer);
  };
}

export function useEditorLayout(parent: HTMLElement | null, view: Layoutable | null, explicit: boolean): void {
  useEffect(() => {
    if (!parent || !view) return;
    return observeEditorLayout(parent, view, explicit);
  }, [parent, view, explicit]);
}
