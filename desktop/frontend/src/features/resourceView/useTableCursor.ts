// The table's keyboard cursor: it starts again at the top on every new page, moves with the
// arrow, j/k, page and Home/End keys, keeps itself in sight, and Enter opens its row.

import { useCallback, useEffect, useState } from "react";
import type { ExplorerRow } from "../../ipc/explorerWire";
import { rowHeight, scrollForCursor } from "./table";

export function useTableCursor({
  rows,
  body,
  wrap,
  viewHeight,
  pageKey,
  onOpen,
}: {
  rows: ExplorerRow[];
  body: HTMLDivElement | null;
  wrap: boolean;
  viewHeight: number;
  pageKey: string;
  onOpen: (row: ExplorerRow) => void;
}) {
  const [cursor, setCursor] = useState(0);

  useEffect(() => {
    setCursor(0);
    if (body) body.scrollTop = 0;
  }, [pageKey, body]);

  const clampedCursor = Math.min(cursor, Math.max(0, rows.length - 1));

  const moveCursor = (index: number) => {
    const next = Math.max(0, Math.min(rows.length - 1, index));
    setCursor(next);
    if (!body) return;
    if (wrap) {
      body.querySelector(`[data-row-index="${next}"]`)?.scrollIntoView({ block: "nearest" });
      return;
    }
    const top = scrollForCursor(next, body.scrollTop, viewHeight);
    if (top !== null) body.scrollTop = top;
  };

  const onBodyKey = (e: React.KeyboardEvent) => {
    if (!rows.length || e.ctrlKey || e.metaKey || e.altKey) return;
    const pageStep = Math.max(1, Math.floor(viewHeight / rowHeight) - 1);
    const moves: Record<string, number> = {
      ArrowDown: clampedCursor + 1,
      j: clampedCursor + 1,
      ArrowUp: clampedCursor - 1,
      k: clampedCursor - 1,
      PageDown: clampedCursor + pageStep,
      PageUp: clampedCursor - pageStep,
      Home: 0,
      End: rows.length - 1,
    };
    if (e.key in moves) {
      e.preventDefault();
      moveCursor(moves[e.key]);
    } else if (e.key === "Enter") {
      e.preventDefault();
      onOpen(rows[clampedCursor]);
    }
  };

  const pick = useCallback(
    (row: ExplorerRow, index: number) => {
      setCursor(index);
      onOpen(row);
    },
    [onOpen],
  );

  return { cursor: clampedCursor, onBodyKey, pick };
}
