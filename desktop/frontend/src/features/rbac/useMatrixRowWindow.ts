// The matrix table draws only the rows in sight; their height is measured from
// the first row drawn, so that the space above and below the window stays true.

import { useLayoutEffect, useMemo, useState } from "react";
import { rowTops, useRowWindow } from "../../shared/rowWindow";

/** A row's height before one is measured (rbac.css: two lines of text and the padding). */
const matrixRowHeight = 39;

/** The window of `shown` rows to draw, and the setters for the table's scroller and body. */
export function useMatrixRowWindow(shown: readonly number[]) {
  const [rowHeight, setRowHeight] = useState(matrixRowHeight);
  const tops = useMemo(() => rowTops(shown.map(() => rowHeight)), [shown, rowHeight]);
  const [scroller, setScroller] = useState<HTMLElement | null>(null);
  const [body, setBody] = useState<HTMLElement | null>(null);
  const view = useRowWindow(scroller, body, tops, rowHeight);
  // The rows' real height, once one is drawn, so that the space above and below stays true.
  useLayoutEffect(() => {
    const first = body?.querySelector<HTMLElement>("[data-testid=matrix-row]");
    const height = first ? Math.round(first.getBoundingClientRect().height) : 0;
    if (height > 0 && height !== rowHeight) setRowHeight(height);
  }, [body, rowHeight, view.start, view.end]);
  return { view, setScroller, setBody };
}
