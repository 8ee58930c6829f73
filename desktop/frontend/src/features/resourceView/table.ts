// The table's arithmetic: visible columns, the free-text filter, sorting,
// column widths, the rows drawn, and the footer and empty texts.

import { formatAge } from "./format";
import type { ExplorerColumn, ExplorerRow } from "../../ipc/explorerWire";

export const rowHeight = 36;
export const overscanRows = 8;
export const measuredRows = 200;
export const pageSizes = [50, 100, 250, 500] as const;

export type SortState = { column: string; direction: "asc" | "desc" } | null;

export function visibleColumns(columns: readonly ExplorerColumn[], wide: boolean): ExplorerColumn[] {
  return wide ? [...columns] : columns.filter((c) => c.priority === 0);
}

export function rowText(row: ExplorerRow): string {
  return [row.name, row.namespace ?? "", ...row.cells].join(" ").toLowerCase();
}

export function filterRows(rows: readonly ExplorerRow[], freeText: string): ExplorerRow[] {
  const parts = freeText.split(" ").filter((p) => p !== "");
  if (!parts.length) return [...rows];
  return rows.filter((r) => {
    const text = rowText(r);
    return parts.every((p) => text.includes(p));
  });
}

export function nextSort(state: SortState, column: string): SortState {
  if (!state || state.column !== column) return { column, direction: "asc" };
  return state.direction === "asc" ? { column, direction: "desc" } : null;
}

const duration = /^(?:(\d+)y)?(?:(\d+)d)?(?:(\d+)h)?(?:(\d+)m)?(?:(\d+)s)?$/;
const durationUnits = [31_536_000, 86_400, 3_600, 60, 1];

export function durationSeconds(text: string): number | null {
  if (text === "") return null;
  const m = duration.exec(text);
  if (!m) return null;
  return durationUnits.reduce((sum, unit, i) => sum + (m[i + 1] ? Number(m[i + 1]) * unit : 0), 0);
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

/** Numeric key of a cell, or null for a cell without a number (sorted last). */
type KeyOf = (cell: string) => number | null;

function numericKeyOf(column: ExplorerColumn, cells: readonly string[]): KeyOf | null {
  if (column.type === "date") {
    return (c) => {
      const t = Date.parse(c);
      return Number.isNaN(t) ? null : -t;
    };
  }
  if (column.type === "integer" || column.type === "number") {
    return (c) => {
      const m = /^\s*[-+]?\d+(?:\.\d+)?/.exec(c);
      return m ? Number(m[0]) : null;
    };
  }
  const anyDuration = cells.some((c) => durationSeconds(c) !== null);
  const allDurationLike = cells.every((c) => c === "" || c.startsWith("<") || durationSeconds(c) !== null);
  return anyDuration && allDurationLike ? durationSeconds : null;
}

/** Rows in the sort's order; server order when unsorted or the column is not on the page. Stable. */
export function sortRows(rows: readonly ExplorerRow[], columns: readonly ExplorerColumn[], sort: SortState): ExplorerRow[] {
  const index = sort ? columns.findIndex((c) => c.name === sort.column) : -1;
  if (!sort || index < 0) return [...rows];
  const cells = rows.map((r) => r.cells[index] ?? "");
  const sign = sort.direction === "asc" ? 1 : -1;
  const keyOf = numericKeyOf(columns[index], cells);
  const order = rows.map((_, i) => i);
  if (keyOf) {
    const keys = cells.map(keyOf);
    order.sort((a, b) => {
      const ka = keys[a];
      const kb = keys[b];
      if (ka === null || kb === null) return ka === kb ? a - b : ka === null ? 1 : -1;
      return sign * (ka - kb) || a - b;
    });
  } else {
    order.sort((a, b) => sign * collator.compare(cells[a], cells[b]) || a - b);
  }
  return order.map((i) => rows[i]);
}

/** The text a cell shows: ages for dates, everything else as sent. */
export function cellText(column: ExplorerColumn, cell: string, now: number): string {
  return column.type === "date" && cell !== "" ? formatAge(cell, now) : cell;
}

export interface ColumnWidth {
  /** In character widths. */
  width: number;
  /** The least width with wrap on, in character widths. */
  min: number;
}

/** Widths from the header and the shown texts of the first 200 filtered rows, in server order. */
export function columnWidths(
  columns: readonly ExplorerColumn[],
  allColumns: readonly ExplorerColumn[],
  rows: readonly ExplorerRow[],
  now: number,
): ColumnWidth[] {
  const sample = rows.slice(0, measuredRows);
  return columns.map((col) => {
    const i = allColumns.indexOf(col);
    const texts = sample.map((r) => cellText(col, r.cells[i] ?? "", now));
    const longest = Math.max(col.name.length, ...texts.map((t) => t.length));
    const width = Math.min(60, Math.max(6, longest + 3));
    let piece = col.name.length;
    for (const t of texts) {
      if (t.length <= 12) piece = Math.max(piece, t.length);
      else for (const p of t.split(/\s+|(?<=-)/)) piece = Math.max(piece, Math.min(12, Math.max(1, p.length)));
    }
    return { width, min: piece + 2 };
  });
}

/** The rows drawn for a scroll position, with the empty space before and after them. */
export function visibleRange(scrollTop: number, viewHeight: number, count: number): { start: number; end: number } {
  const start = Math.max(0, Math.floor(scrollTop / rowHeight) - overscanRows);
  const end = Math.min(count, Math.ceil((scrollTop + viewHeight) / rowHeight) + overscanRows);
  return { start, end: Math.max(start, end) };
}

/** The scroll top that shows the cursor row fully, or null when it is already in view. */
export function scrollForCursor(index: number, scrollTop: number, viewHeight: number): number | null {
  const top = index * rowHeight;
  if (top < scrollTop) return top;
  if (top + rowHeight > scrollTop + viewHeight) return top + rowHeight - viewHeight;
  return null;
}

const grouping = new Intl.NumberFormat("en-US");

export function footerText(opts: {
  offset: number;
  rowCount: number;
  matchCount: number;
  /** Free text filters the page. */
  filtering: boolean;
  continueToken: string | null;
  remainingItemCount: number | null;
  reloading: boolean;
}): string {
  const { offset, rowCount: n, matchCount: k } = opts;
  let text: string;
  if (n === 0) text = "0 items";
  else {
    const l = offset + n;
    text = `${grouping.format(offset + 1)}-${grouping.format(l)}`;
    if (opts.continueToken === null) text += ` of ${grouping.format(l)}`;
    else if (opts.remainingItemCount === null) text += " of more";
    else text += ` of ~${grouping.format(l + opts.remainingItemCount)}`;
  }
  if (opts.filtering) text += ` | ${k} ${k === 1 ? "match" : "matches"} on this page`;
  if (opts.reloading) text += " | loading...";
  return text;
}

export function emptyText(pageRows: number, pageIndex: number, continueToken: string | null): string {
  if (pageRows === 0) return "No resources found.";
  if (pageIndex > 0 || continueToken !== null) {
    return "Nothing on this page matches. Free text only searches the loaded page, but metadata.name=<name> searches every page.";
  }
  return "No resources match the filter.";
}
