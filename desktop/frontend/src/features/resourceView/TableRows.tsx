// The table's rows: only those in sight are drawn, each with its tone dot and its cells.

import { memo, useEffect, useState } from "react";
import type { ExplorerColumn, ExplorerRow } from "../../ipc/explorerWire";
import { cellText, rowHeight, visibleRange } from "./table";
import { rowTone, toneColor } from "./tone";

export function tableRowKey(row: { namespace: string | null; name: string }): string {
  return `${row.namespace ?? ""}/${row.name}`;
}

interface RowsProps {
  rows: ExplorerRow[];
  openedRowKey: string | null;
  cursor: number;
  template: string;
  columns: ExplorerColumn[];
  shown: ExplorerColumn[];
  indexOf: Map<ExplorerColumn, number>;
  now: number;
  onPick: (row: ExplorerRow, index: number) => void;
}

/**
 * The drawn rows and the space around them. It follows the body's scrolling by itself, so a
 * scroll redraws the rows only, and only when the first drawn row changes.
 */
export function VirtualRows({
  body,
  wrap,
  viewHeight,
  rows,
  ...rest
}: RowsProps & { body: HTMLDivElement | null; wrap: boolean; viewHeight: number }) {
  const [scrollTop, setScrollTop] = useState(0);
  useEffect(() => {
    if (!body) return;
    const onScroll = () => {
      const top = body.scrollTop;
      setScrollTop((prev) => (Math.floor(prev / rowHeight) === Math.floor(top / rowHeight) ? prev : top));
    };
    onScroll();
    body.addEventListener("scroll", onScroll, { passive: true });
    return () => body.removeEventListener("scroll", onScroll);
  }, [body]);
  const range = wrap ? { start: 0, end: rows.length } : visibleRange(scrollTop, viewHeight, rows.length);
  return (
    <>
      {!wrap && range.start > 0 && <div style={{ height: range.start * rowHeight }} />}
      {rows.slice(range.start, range.end).map((r, k) => (
        <TableRow
          key={r.uid}
          row={r}
          index={range.start + k}
          opened={rest.openedRowKey === tableRowKey(r)}
          isCursor={range.start + k === rest.cursor}
          template={rest.template}
          columns={rest.columns}
          shown={rest.shown}
          indexOf={rest.indexOf}
          now={rest.now}
          onPick={rest.onPick}
        />
      ))}
      {!wrap && range.end < rows.length && <div style={{ height: (rows.length - range.end) * rowHeight }} />}
    </>
  );
}

const TableRow = memo(function TableRow({
  row,
  index,
  opened,
  isCursor,
  template,
  columns,
  shown,
  indexOf,
  now,
  onPick,
}: Omit<RowsProps, "rows" | "openedRowKey" | "cursor"> & { row: ExplorerRow; index: number; opened: boolean; isCursor: boolean }) {
  return (
    <div
      className={`table-row${opened ? " opened" : ""}${isCursor ? " cursor" : ""}`}
      style={{ gridTemplateColumns: template }}
      data-testid="explorer-row"
      data-row-index={index}
      onClick={() => onPick(row, index)}
    >
      <div className="table-cell dot-cell">
        <span className="row-dot" style={{ background: toneColor[rowTone(columns, row.cells)] }} />
      </div>
      {shown.map((c, ci) => {
        const text = cellText(c, row.cells[indexOf.get(c)!] ?? "", now);
        return (
          <div key={c.name} className={`table-cell${ci === 0 ? "" : " mono"}`} title={text}>
            {text}
          </div>
        );
      })}
    </div>
  );
});
