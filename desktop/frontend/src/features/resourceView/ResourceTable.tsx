// The server's table of one kind: toolbar with filter, wrap, wide and
// refresh; sortable, resizable columns; virtual rows with a keyboard cursor;
// the footer with the page range and the paging controls.

import { DropdownMenu } from "radix-ui";
import { ArrowDown, ArrowUp, ChevronLeft, ChevronRight, ChevronsLeft, RefreshCw, Rows3, Search, WrapText } from "lucide-react";
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode, type Ref } from "react";
import { useElementSize } from "./hooks";
import type { RequestState } from "./requests";
import {
  cellText,
  columnWidths,
  emptyText,
  filterRows,
  footerText,
  nextSort,
  pageSizes,
  rowHeight,
  scrollForCursor,
  sortRows,
  visibleColumns,
  visibleRange,
  type SortState,
} from "./table";
import { rowTone, toneColor } from "./tone";
import { nameSearchOf } from "./filter";
import { useAppStore } from "../../store/appStore";
import { IconButton, PanelError, Spinner } from "../../shared/ui";
import type { ExplorerColumn, ExplorerList, ExplorerRow } from "../../ipc/explorerWire";

export const defaultFilterTooltip =
  "Free text filters this page. app=web or -l tier!=db sets a label selector, and status.phase=Running or --field-selector=... sets a field selector.";

export interface ResourceTableProps {
  title: string;
  list: RequestState<ExplorerList>;
  pageIndex: number;
  pageKey: string;
  pageSize: number;
  setPageSize: (n: number) => void;
  offset: number;
  onFirst: (() => void) | null;
  onPrevious: (() => void) | null;
  onNext: (() => void) | null;
  filter: string;
  setFilter: (text: string) => void;
  freeText: string;
  filterRef?: Ref<HTMLInputElement>;
  bodyRef?: Ref<HTMLDivElement>;
  wide: boolean;
  setWide: (on: boolean) => void;
  wrap: boolean;
  setWrap: (on: boolean) => void;
  widths: Record<string, number>;
  setWidths: (widths: Record<string, number>) => void;
  onRefresh: () => void;
  openedRowKey: string | null;
  onOpen: (row: ExplorerRow) => void;
  now: number;
  leading?: ReactNode;
  label?: ReactNode;
  trailing?: ReactNode;
  errorActions?: ReactNode;
  /** The sentence shown for a list failure (the raw text then shows in debug mode only). */
  describeError?: (raw: string) => string;
  hidePaging?: boolean;
  filterTooltip?: string;
  notice?: ReactNode;
}

export function tableRowKey(row: { namespace: string | null; name: string }): string {
  return `${row.namespace ?? ""}/${row.name}`;
}

export function ResourceTable(p: ResourceTableProps) {
  const data = p.list.data;
  const debug = useAppStore((s) => s.isDebugMode);
  const [sort, setSort] = useState<SortState>(null);
  const [cursor, setCursor] = useState(0);
  const [body, setBody] = useState<HTMLDivElement | null>(null);
  const [compact, setCompact] = useState(false);
  const rootRef = useRef<HTMLDivElement | null>(null);
  const drag = useRef<{ column: string; x: number; width: number } | null>(null);
  const bodyHeight = useElementSize(body, "clientHeight");
  const viewHeight = Math.max(0, bodyHeight - rowHeight);

  useLayoutEffect(() => {
    const el = rootRef.current;
    if (!el) return;
    const ob = new ResizeObserver(() => setCompact(el.clientWidth > 0 && el.clientWidth < 600));
    ob.observe(el);
    return () => ob.disconnect();
  }, []);

  const columns = useMemo(() => data?.columns ?? [], [data]);
  const shown = useMemo(() => visibleColumns(columns, p.wide), [columns, p.wide]);
  const filtered = useMemo(() => filterRows(data?.rows ?? [], p.freeText), [data, p.freeText]);
  const rows = useMemo(() => sortRows(filtered, columns, sort), [filtered, columns, sort]);
  const widths = useMemo(() => columnWidths(shown, columns, filtered, p.now), [shown, columns, filtered, p.now]);
  const indexOf = useMemo(() => new Map(columns.map((c, i) => [c, i])), [columns]);

  useEffect(() => {
    setCursor(0);
    if (body) body.scrollTop = 0;
  }, [p.pageKey, body]);

  const clampedCursor = Math.min(cursor, Math.max(0, rows.length - 1));

  const moveCursor = (index: number) => {
    const next = Math.max(0, Math.min(rows.length - 1, index));
    setCursor(next);
    if (!body) return;
    if (p.wrap) {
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
      p.onOpen(rows[clampedCursor]);
    }
  };

  const template = [
    "28px",
    ...shown.map((c, i) => {
      const dragged = p.widths[c.name];
      if (dragged !== undefined) return `${dragged}px`;
      const w = widths[i];
      return p.wrap ? `minmax(${Math.min(w.width, w.min)}ch, ${w.width}fr)` : `${w.width}ch`;
    }),
  ].join(" ");
  // The grid's width from its tracks, so that drawing other rows never asks for the content's width.
  const gridWidth = `calc(28px + ${shown.reduce((sum, c, i) => sum + (p.widths[c.name] === undefined ? widths[i].width : 0), 0)}ch + ${shown.reduce(
    (sum, c) => sum + (p.widths[c.name] ?? 0),
    0,
  )}px)`;

  const onOpen = p.onOpen;
  const pick = useCallback(
    (row: ExplorerRow, index: number) => {
      setCursor(index);
      onOpen(row);
    },
    [onOpen],
  );

  const loading = p.list.isLoading;
  const pageRows = data?.rows.length ?? 0;

  const header = (
    <div className="table-row table-header" style={{ gridTemplateColumns: template }}>
      <div className="table-cell" />
      {shown.map((c) => {
        const sorted = sort?.column === c.name ? sort.direction : null;
        return (
          <div
            key={c.name}
            className="table-cell table-header-cell"
            data-testid={`explorer-column-header-${c.name}`}
            title={`${c.name} - click to sort`}
            aria-sort={sorted === "asc" ? "ascending" : sorted === "desc" ? "descending" : "none"}
            onClick={() => setSort((s) => nextSort(s, c.name))}
          >
            <span className="table-header-text">{c.name}</span>
            {sorted === "asc" && <ArrowUp size={12} />}
            {sorted === "desc" && <ArrowDown size={12} />}
            <span
              className="column-grip"
              data-testid="explorer-column-resize"
              title="Drag to resize, double-click to reset"
              onClick={(e) => e.stopPropagation()}
              onDoubleClick={(e) => {
                e.stopPropagation();
                const next = { ...p.widths };
                delete next[c.name];
                p.setWidths(next);
              }}
              onPointerDown={(e) => {
                if (e.button !== 0) return;
                e.stopPropagation();
                e.currentTarget.setPointerCapture(e.pointerId);
                drag.current = { column: c.name, x: e.clientX, width: e.currentTarget.parentElement!.getBoundingClientRect().width };
              }}
              onPointerMove={(e) => {
                const d = drag.current;
                if (!d) return;
                p.setWidths({ ...p.widths, [d.column]: Math.max(40, Math.round(d.width + e.clientX - d.x)) });
              }}
              onPointerUp={() => (drag.current = null)}
              onLostPointerCapture={() => (drag.current = null)}
            />
          </div>
        );
      })}
    </div>
  );

  return (
    <div className="resource-table" ref={rootRef}>
      <div className={`table-toolbar${compact ? " compact" : ""}`}>
        <div className="table-toolbar-main">
          {p.leading}
          <span className="table-title">{p.title}</span>
          {!compact && <FilterBox {...p} />}
          {p.label}
          <IconButton
            label="explorer-wrap"
            title="Wrap to fit: fit columns to the panel width and wrap long values"
            pressed={p.wrap}
            onClick={() => p.setWrap(!p.wrap)}
          >
            <WrapText size={14} />
          </IconButton>
          <IconButton label="explorer-wide" title="Show wide columns (-o wide)" pressed={p.wide} onClick={() => p.setWide(!p.wide)}>
            <Rows3 size={14} />
          </IconButton>
          <IconButton label="explorer-refresh" title="Refresh" disabled={loading} onClick={p.onRefresh}>
            <RefreshCw size={14} />
          </IconButton>
          {p.trailing}
        </div>
        {compact && <FilterBox {...p} />}
      </div>
      {p.notice}
      {p.list.error && (
        <PanelError
          message={p.describeError ? p.describeError(p.list.error) : p.list.error}
          detail={p.describeError && debug && p.describeError(p.list.error) !== p.list.error ? p.list.error : undefined}
          onRetry={p.onRefresh}
          actions={
            <>
              {p.onFirst && (
                <button type="button" className="outline-button" onClick={p.onFirst}>
                  Back to first page
                </button>
              )}
              {p.errorActions}
            </>
          }
        />
      )}
      <div
        className={`table-body${p.wrap ? " wrap" : ""}`}
        data-testid="explorer-table"
        tabIndex={0}
        ref={(el) => {
          setBody(el);
          if (typeof p.bodyRef === "function") p.bodyRef(el);
          else if (p.bodyRef) (p.bodyRef as { current: HTMLDivElement | null }).current = el;
        }}
        onKeyDown={onBodyKey}
      >
        <div className="table-grid" style={{ width: p.wrap ? "100%" : gridWidth, minWidth: "100%" }}>
          {header}
          <VirtualRows
            body={body}
            rows={rows}
            wrap={p.wrap}
            viewHeight={viewHeight}
            openedRowKey={p.openedRowKey}
            cursor={clampedCursor}
            template={template}
            columns={columns}
            shown={shown}
            indexOf={indexOf}
            now={p.now}
            onPick={pick}
          />
        </div>
        {loading && !data && <Spinner />}
        {!loading && !p.list.error && data && !rows.length && (
          <EmptyState
            text={emptyText(pageRows, p.pageIndex, data.continueToken)}
            // free text searched only this page: offer the server-side search of every page
            nameSearch={pageRows > 0 && (p.pageIndex > 0 || data.continueToken !== null) ? nameSearchOf(p.filter) : null}
            setFilter={p.setFilter}
          />
        )}
      </div>
      <div className="table-footer">
        <span data-testid="explorer-page-range">
          {data
            ? footerText({
                offset: p.offset,
                rowCount: pageRows,
                matchCount: filtered.length,
                filtering: p.freeText !== "",
                continueToken: data.continueToken,
                remainingItemCount: data.remainingItemCount,
                reloading: loading,
              })
            : ""}
        </span>
        {!p.hidePaging && (
          <span className="table-paging">
            <DropdownMenu.Root>
              <DropdownMenu.Trigger asChild>
                <button type="button" className="ghost-button" aria-label="explorer-page-size">
                  {p.pageSize} / page
                </button>
              </DropdownMenu.Trigger>
              <DropdownMenu.Portal>
                <DropdownMenu.Content className="menu" align="end">
                  {pageSizes.map((n) => (
                    <DropdownMenu.Item
                      key={n}
                      className="menu-item"
                      style={n === p.pageSize ? { color: "var(--accent-500)" } : undefined}
                      onSelect={() => p.setPageSize(n)}
                    >
                      {n} / page
                    </DropdownMenu.Item>
                  ))}
                </DropdownMenu.Content>
              </DropdownMenu.Portal>
            </DropdownMenu.Root>
            <IconButton label="explorer-first-page" title="First page" disabled={!p.onFirst} onClick={() => p.onFirst?.()}>
              <ChevronsLeft size={14} />
            </IconButton>
            <IconButton label="explorer-previous-page" title="Previous page" disabled={!p.onPrevious} onClick={() => p.onPrevious?.()}>
              <ChevronLeft size={14} />
            </IconButton>
            <span className="page-number">Page {p.pageIndex + 1}</span>
            <IconButton label="explorer-next-page" title="Next page" disabled={!p.onNext} onClick={() => p.onNext?.()}>
              <ChevronRight size={14} />
            </IconButton>
          </span>
        )}
      </div>
    </div>
  );
}

function EmptyState({ text, nameSearch, setFilter }: { text: string; nameSearch: string | null; setFilter: (t: string) => void }) {
  return (
    <div className="table-empty" data-testid="explorer-empty">
      <div>{text}</div>
      {nameSearch && (
        <button type="button" className="table-empty-action" data-testid="explorer-name-search" onClick={() => setFilter(nameSearch)}>
          Search every page for <span className="mono">{nameSearch.split(/\s+/).find((t) => t.startsWith("metadata.name="))}</span>
        </button>
      )}
    </div>
  );
}

function FilterBox({ filter, setFilter, filterRef, filterTooltip }: ResourceTableProps) {
  return (
    <label className="filter-box" title={filterTooltip ?? defaultFilterTooltip}>
      <Search size={13} />
      <input ref={filterRef} value={filter} placeholder="Filter" aria-label="explorer-filter" onChange={(e) => setFilter(e.target.value)} />
    </label>
  );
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
function VirtualRows({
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
