// The bindings pane of the Subject access view's split, fitted to its list.

import { useEffect, useRef, type ReactNode, type RefObject } from "react";
import type { PanelImperativeHandle } from "react-resizable-panels";

/** The bindings pane's least height, in pixels. */
export const bindingsPaneMin = 80;

/**
 * The bindings pane: it starts at its share of the split, or at the height of its list when the
 * list is shorter, so that the matrix below takes the rest. Fitted once per subject and reload;
 * the user's own dragging is left alone after that.
 */
export function BindingsPane({
  panel,
  subjectKey,
  children,
}: {
  panel: RefObject<PanelImperativeHandle | null>;
  subjectKey: string;
  children: ReactNode;
}) {
  const content = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = content.current;
    if (!el) return;
    let fitted = false;
    const fit = () => {
      const list = el.querySelector("[data-testid=subject-bindings]");
      const handle = panel.current;
      if (fitted || !list || !handle) return;
      fitted = true;
      const needed = Math.ceil(el.getBoundingClientRect().height) + 1;
      if (needed < handle.getSize().inPixels) handle.resize(Math.max(bindingsPaneMin, needed));
    };
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(fit);
    observer?.observe(el);
    fit();
    return () => observer?.disconnect();
  }, [panel, subjectKey]);
  return (
    <div className="subject-bindings-pane">
      <div ref={content}>{children}</div>
    </div>
  );
}
