// The read-only log viewer: it draws only the rows in sight from its buffer,
// at most once per animation frame and not at all while it is hidden, and
// follows the end only while the user has not scrolled away from it. A very
// long line is drawn shortened and marked until the user expands it; its mark
// also copies the whole line. Ctrl+F, or the handle's openSearch, opens its search.

import { useLayoutEffect, useImperativeHandle, useRef, useState, type Ref } from "react";
import type { LogBuffer } from "./logBuffer";
import { Highlighted, LongLineMark } from "./LogRowParts";
import { DrawnRows, lineAtRow, logRowHeight, maxDrawnLineChars, wrappedOffsets } from "./logRows";
import { LogSearchBar } from "./LogSearchBar";
import { useLogRedraw } from "./useLogRedraw";
import { useLogSearch } from "./useLogSearch";

/** Rows drawn beyond the visible ones, above and below. */
const overscan = 8;

/** What the view around the viewer may ask of it. */
export interface LogViewerHandle {
  openSearch(): void;
}

export function LogViewer({ buffer, wrap, ref }: { buffer: LogBuffer; wrap: boolean; ref?: Ref<LogViewerHandle> }) {
  const { scroller, metrics, redraw } = useLogRedraw(buffer);
  const atEnd = useRef(true);
  const seen = useRef({ generation: -1, dropped: 0 });
  // Long lines the user expanded, by their number since the buffer's last reset.
  const [expanded, setExpanded] = useState({ generation: -1, lines: new Set<number>() });
  const expandedLines = expanded.generation === buffer.generation ? expanded.lines : null;
  const isExpanded = (i: number) => expandedLines?.has(i + buffer.dropped) ?? false;
  const toggleExpanded = (i: number) => {
    const at = i + buffer.dropped;
    const lines = new Set(expandedLines);
    if (!lines.delete(at)) lines.add(at);
    setExpanded({ generation: buffer.generation, lines });
  };

  const onScroll = () => {
    const el = scroller.current;
    if (!el || el.scrollTop === metrics.current.top) return;
    metrics.current.top = el.scrollTop;
    atEnd.current = el.scrollTop + el.clientHeight >= el.scrollHeight - 2;
    redraw();
  };

  const m = metrics.current;
  const columns = Math.max(1, Math.floor(Math.max(1, m.width - 16) / m.charWidth));
  const drawnRows = new DrawnRows(buffer, isExpanded, (expandedLines?.size ?? 0) > 0, wrap ? columns : maxDrawnLineChars);
  const count = drawnRows.count;
  const offsets = wrap ? wrappedOffsets(drawnRows, columns) : null;
  const rowOf = (row: number) => (offsets ? offsets[row] : row);
  const totalRows = offsets ? offsets[count] : count;
  const total = totalRows * logRowHeight;
  if (buffer.generation !== seen.current.generation) atEnd.current = true;
  const top = atEnd.current ? Math.max(0, total - m.height) : Math.min(m.top, Math.max(0, total - m.height));
  const firstRow = Math.max(0, Math.floor(top / logRowHeight) - overscan);
  const lastRow = Math.ceil((top + m.height) / logRowHeight) + overscan;
  const first = offsets ? lineAtRow(offsets, firstRow) : Math.min(count, firstRow);
  const last = offsets ? Math.min(count, lineAtRow(offsets, lastRow) + 1) : Math.min(count, lastRow);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const s = seen.current;
    if (buffer.generation === s.generation && buffer.dropped > s.dropped && !atEnd.current) {
      // the oldest lines went: keep the rows the user is reading where they are
      el.scrollTop = Math.max(0, el.scrollTop - (buffer.dropped - s.dropped) * logRowHeight);
      metrics.current.top = el.scrollTop;
    }
    seen.current = { generation: buffer.generation, dropped: buffer.dropped };
    if (atEnd.current && el.scrollTop !== top) {
      el.scrollTop = top;
      metrics.current.top = el.scrollTop;
    }
  });

  const reveal = (line: number) => {
    const el = scroller.current;
    if (!el || line < 0) return;
    atEnd.current = false;
    el.scrollTop = Math.max(0, rowOf(drawnRows.firstOf(line)) * logRowHeight - el.clientHeight / 2);
    metrics.current.top = el.scrollTop;
    redraw();
  };

  const logSearch = useLogSearch(buffer, reveal, scroller);
  const { search, current, openSearch } = logSearch;
  useImperativeHandle(ref, () => ({ openSearch }));

  // Without wrap each row sits at its own place in the content, so a new line paints one row
  // and scrolling moves what is already painted; wrapped rows flow below the first one drawn.
  const rows: React.ReactNode[] = [];
  for (let r = first; r < last; r++) {
    const i = drawnRows.lineOf(r);
    const { text, marked, part } = drawnRows.text(r);
    rows.push(
      <div
        key={r - drawnRows.firstOf(i) + "/" + (i + buffer.dropped)}
        className={"log-row" + (i === current ? " current" : "") + (part ? " part" : "")}
        data-line={i}
        style={offsets ? undefined : { top: r * logRowHeight }}
      >
        {search ? <Highlighted text={text} query={search.query} /> : text}
        {marked && <LongLineMark line={buffer.at(i)} expanded={isExpanded(i)} onToggle={() => toggleExpanded(i)} />}
      </div>,
    );
  }

  return (
    <div className="log-viewer-frame">
      <LogSearchBar state={logSearch} />
      <div
        ref={scroller}
        className={wrap ? "log-viewer wrap" : "log-viewer"}
        data-testid="logs-viewer"
        tabIndex={0}
        onScroll={onScroll}
        onKeyDown={(e) => {
          if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === "f") {
            e.preventDefault();
            openSearch();
          }
        }}
      >
        {/* clipped to nothing, so a row of 100 characters never widens what scrolls */}
        <span className="log-measure-box" aria-hidden="true">
          <span className="log-measure">{"0".repeat(100)}</span>
        </span>
        <div className="log-rows" style={{ height: total }}>
          {offsets ? <div style={{ transform: `translateY(${rowOf(first) * logRowHeight}px)` }}>{rows}</div> : rows}
        </div>
      </div>
    </div>
  );
}
