// Page elements the guided tour points at, registered by the views that own
// them under a fixed id and removed when the element goes.

import { useCallback } from "react";

export type TourTargetId = "context.list" | "namespace.first" | "new-terminal";

export const tourTargets = new Map<TourTargetId, HTMLElement>();
const watchers = new Set<() => void>();

export function onTourTargetsChanged(fn: () => void): () => void {
  watchers.add(fn);
  return () => watchers.delete(fn);
}

function changed() {
  for (const fn of [...watchers]) fn();
}

/** The element hook of a tour target: pass it as the element's `ref`. */
export function registerTourTarget(id: TourTargetId): (el: HTMLElement | null) => void {
  // eslint-disable-next-line react-hooks/rules-of-hooks
  return useCallback(
    (el: HTMLElement | null) => {
      if (el) {
        tourTargets.set(id, el);
        changed();
        return () => {
          if (tourTargets.get(id) === el) {
            tourTargets.delete(id);
            changed();
          }
        };
      }
    },
    [id],
  );
}
