// The server's table of one kind: toolbar with filter, wrap, wide and
// refresh; sortable, resizable columns; virtual rows with a keyboard cursor;
// the footer with the page range and the paging controls.

import { useLayoutEffect, useMemo, useRef, useState } from "react";
import { useElementSize } from "./hooks";
import type { ResourceTableProps } from "./resourceTableProps";
import { columnWidths, emptyText, filterRows, rowHeight, sortRows, visibleColumns, type SortState } from "./table";
import { nameSearchOf } from "./filter";
import { TableEmptyState } from "./TableEmptyState";
import { TableFooter } from "./TableFooter";
import { TableHeader } from "./TableHeader";
import { VirtualRows } from "./TableRows";
import { TableToolbar } from "./TableToolbar";
import { useTableCursor } from "./useTableCursor";
import { useAppStore } from "../../store/appStore";
import { PanelError, Spinner } from "../../shared/ui";

export { tableRowKey } from "./TableRows";

export function ResourceTable(p: ResourceTableProps) {
  const data = p.list.data;
  const debug = useAppStore((s) => s.isDebugMode);
  const [sort, setSort] = useState<SortState>(null);
  const [body, setBody] = useState<HTMLDivElement | null>(null);
  const [compact, setCompact] = useState(false);
  const rootRef = useRef<HTMLDivElement | null>(null);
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
  const { cursor, onBodyKey, pick } = useTableCursor({ rows, body, wrap: p.wrap, viewHeight, pageKey: p.pageKey, onOpen: p.onOpen });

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
  const loading = p.list.isLoading;
  const pageRows = data?.rows.length ?? 0;

  return (
    <div className="resource-table" ref={rootRef}>
      <TableToolbar {...p} compact={compact} />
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
          <TableHeader shown={shown} template={template} sort={sort} setSort={setSort} widths={p.widths} setWidths={p.setWidths} />
          <VirtualRows
            body={body}
            rows={rows}
            wrap={p.wrap}
            viewHeight={viewHeight}
            openedRowKey={p.openedRowKey}
            cursor={cursor}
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
          <TableEmptyState
            text={emptyText(pageRows, p.pageIndex, data.continueToken)}
            // free text searched only this page: offer the server-side search of every page
            nameSearch={pageRows > 0 && (p.pageIndex > 0 || data.continueToken !== null) ? nameSearchOf(p.filter) : null}
            setFilter={p.setFilter}
          />
        )}
      </div>
      <TableFooter {...p} matchCount={filtered.length} />
    </div>
  );
}
