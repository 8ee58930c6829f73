// The read-only log viewer: it draws only the rows in sight from its buffer,
// at most once per animation frame and not at all while it is hidden, and
// follows the end only while the user has not scrolled away from it. A very
// long line is drawn shortened and marked until the user expands it; its mark
// also copies the whole line. Ctrl+F, or the handle's openSearch, opens its search.

import { ChevronDown, ChevronUp, X } from "lucide-react";
import { useCallback, useEffect, useImperativeHandle, useLayoutEffect, useRef, useState, type Ref } from "react";
import { copyToClipboard } from "../../shared/ui";
import type { LogBuffer } from "./logBuffer";

export const logRowHeight = 18;
/** The most characters of one line that a row draws until it is expanded; the rest is left out, marked. */
export const maxDrawnLineChars = 10000;
/** About how many characters a long line's mark takes in a row. */
const markChars = 48;
/** The least time between two drawings for new lines alone. */
export const bufferRedrawGap = 500;
/** Rows drawn beyond the visible ones, above and below. */
const overscan = 8;

interface Metrics {
  top: number;
  height: number;
  width: number;
  charWidth: number;
}

/**
 * The rows a buffer is drawn in: one per line, but an expanded long line takes one row for each
 * `partChars` of it (`maxDrawnLineChars`, or with wrap one screen row's worth, drawn unwrapped so
 * the rows' heights stay exact), so the page never lays out a megabyte of text at once.
 */
export class DrawnRows {
  private lines: Int32Array | null = null;
  private firsts: Int32Array | null = null;
  readonly count: number;

  constructor(
    readonly buffer: LogBuffer,
    readonly expanded: (line: number) => boolean = () => false,
    anyExpanded = false,
    readonly partChars = maxDrawnLineChars,
  ) {
    if (!anyExpanded) {
      this.count = buffer.length;
      return;
    }
    const firsts = new Int32Array(buffer.length + 1);
    for (let i = 0; i < buffer.length; i++) firsts[i + 1] = firsts[i] + this.partsOf(i);
    const lines = new Int32Array(firsts[buffer.length]);
    for (let i = 0; i < buffer.length; i++) lines.fill(i, firsts[i], firsts[i + 1]);
    this.firsts = firsts;
    this.lines = lines;
    this.count = lines.length;
  }

  partsOf(line: number): number {
    const length = this.buffer.at(line).length;
    return length > maxDrawnLineChars && this.expanded(line) ? Math.ceil(length / this.partChars) : 1;
  }

  lineOf(row: number): number {
    return this.lines ? this.lines[row] : row;
  }

  firstOf(line: number): number {
    return this.firsts ? this.firsts[line] : line;
  }

  /** The text a row draws, whether the line's mark follows it, and whether it is a part of an expanded line. */
  text(row: number): { text: string; marked: boolean; part: boolean } {
    const line = this.lineOf(row);
    const whole = this.buffer.at(line);
    if (whole.length <= maxDrawnLineChars) return { text: whole, marked: false, part: false };
    if (!this.expanded(line)) return { text: whole.slice(0, shortEnd(whole)), marked: true, part: false };
    const part = row - this.firstOf(line);
    const text = whole.slice(part * this.partChars, (part + 1) * this.partChars);
    return { text, marked: part === this.partsOf(line) - 1, part: true };
  }
}

/** Where each drawn row starts, in screen rows, when long rows wrap at `columns` characters. */
export function wrappedOffsets(rows: DrawnRows, columns: number): Int32Array {
  const offsets = new Int32Array(rows.count + 1);
  for (let r = 0; r < rows.count; r++) {
    const i = rows.lineOf(r);
    const length = rows.buffer.at(i).length;
    let height = 1; // a part of an expanded line is one row
    if (length <= maxDrawnLineChars) height = Math.max(1, Math.ceil(length / columns));
    else if (!rows.expanded(i)) height = Math.ceil((maxDrawnLineChars + markChars) / columns);
    offsets[r + 1] = offsets[r] + height;
  }
  return offsets;
}

/** Where the drawn start of a long line ends: never inside a surrogate pair. */
function shortEnd(line: string): number {
  const last = line.charCodeAt(maxDrawnLineChars - 1);
  return last >= 0xd800 && last <= 0xdbff ? maxDrawnLineChars - 1 : maxDrawnLineChars;
}

/** What a long line's mark says of the part a row leaves out. */
export function hiddenText(hidden: number): string {
  return `\u2026 ${hidden.toLocaleString("en-US")} more ${hidden === 1 ? "character" : "characters"}`;
}

/** The end of a long line's row: what is left out, and the buttons that show or copy it whole. */
function LongLineMark({ line, expanded, onToggle }: { line: string; expanded: boolean; onToggle: () => void }) {
  return (
    <span className="log-cut" data-testid="logs-cut-mark">
      {!expanded && <span className="log-cut-text">{hiddenText(line.length - shortEnd(line))}</span>}
      <button
        type="button"
        aria-label="logs-expand-line"
        title={expanded ? "Show the start of the line" : "Show the whole line"}
        onClick={onToggle}
      >
        {expanded ? "Show less" : "Show all"}
      </button>
      <button type="button" aria-label="logs-copy-line" title="Copy the whole line" onClick={() => void copyToClipboard(line, "the line")}>
        Copy line
      </button>
    </span>
  );
}

/** The first line whose rows reach below `row`. */
function lineAtRow(offsets: Int32Array, row: number): number {
  let lo = 0;
  let hi = offsets.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (offsets[mid] <= row) lo = mid;
    else hi = mid - 1;
  }
  return Math.min(lo, Math.max(0, offsets.length - 2));
}

/**
 * The lines of a buffer holding a query (any case), kept up to date as lines come and go: a
 * followed log's new lines alone are searched, and the dropped ones leave the front.
 */
export class LogMatches {
  private buffer: LogBuffer | null = null;
  private generation = -1;
  private query = "";
  /** Lines counted from the buffer's last reset, as `dropped` counts them. */
  private hits: number[] = [];
  private head = 0;
  private scanned = 0;
  private dropped = 0;

  update(buffer: LogBuffer, query: string): this {
    if (buffer !== this.buffer || buffer.generation !== this.generation || query !== this.query) {
      this.buffer = buffer;
      this.generation = buffer.generation;
      this.query = query;
      this.hits = [];
      this.head = 0;
      this.scanned = 0;
    }
    this.dropped = buffer.dropped;
    const end = buffer.dropped + buffer.length;
    if (query) {
      const needle = query.toLowerCase();
      for (let n = Math.max(this.scanned, buffer.dropped); n < end; n++) {
        if (
          buffer
            .at(n - buffer.dropped)
            .toLowerCase()
            .includes(needle)
        )
          this.hits.push(n);
      }
    }
    this.scanned = end;
    while (this.head < this.hits.length && this.hits[this.head] < buffer.dropped) this.head++;
    if (this.head > 4096 && this.head * 2 > this.hits.length) {
      this.hits = this.hits.slice(this.head);
      this.head = 0;
    }
    return this;
  }

  get length(): number {
    return this.hits.length - this.head;
  }

  /** The buffer's index of the `index`th match. */
  at(index: number): number {
    return this.hits[this.head + index] - this.dropped;
  }
}

function Highlighted({ text, query }: { text: string; query: string }) {
  if (!query) return <>{text}</>;
  const lower = text.toLowerCase();
  const needle = query.toLowerCase();
  const parts: React.ReactNode[] = [];
  let from = 0;
  for (let at = lower.indexOf(needle); at >= 0; at = lower.indexOf(needle, from)) {
    parts.push(text.slice(from, at), <mark key={at}>{text.slice(at, at + needle.length)}</mark>);
    from = at + needle.length;
  }
  parts.push(text.slice(from));
  return <>{parts}</>;
}

/** What the view around the viewer may ask of it. */
export interface LogViewerHandle {
  openSearch(): void;
}

export function LogViewer({ buffer, wrap, ref }: { buffer: LogBuffer; wrap: boolean; ref?: Ref<LogViewerHandle> }) {
  const scroller = useRef<HTMLDivElement>(null);
  const metrics = useRef<Metrics>({ top: 0, height: 0, width: 0, charWidth: 7.8 });
  const [, setFrame] = useState(0);
  const frame = useRef(0);
  const visible = useRef(true);
  const missed = useRef(false);
  const atEnd = useRef(true);
  const seen = useRef({ generation: -1, dropped: 0 });
  const [search, setSearch] = useState<{ query: string; index: number } | null>(null);
  const searchBox = useRef<HTMLInputElement>(null);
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

  const lastDraw = useRef(0);
  const later = useRef<ReturnType<typeof setTimeout> | null>(null);
  // The next animation frame draws; new lines wait until `bufferRedrawGap` has passed since the
  // last drawing, so a busy log costs a few frames a second, while the user's own scrolling,
  // resizing and searching draw on the next frame.
  const redraw = useCallback((forLines = false) => {
    if (!visible.current) {
      missed.current = true;
      return;
    }
    if (frame.current) return;
    const wait = lastDraw.current + bufferRedrawGap - Date.now();
    if (forLines && wait > 0) {
      later.current ??= setTimeout(() => {
        later.current = null;
        redraw();
      }, wait);
      return;
    }
    if (later.current) clearTimeout(later.current);
    later.current = null;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      lastDraw.current = Date.now();
      setFrame((n) => n + 1);
    });
  }, []);

  useEffect(() => buffer.subscribe(() => redraw(true)), [buffer, redraw]);
  useEffect(
    () => () => {
      cancelAnimationFrame(frame.current);
      if (later.current) clearTimeout(later.current);
    },
    [],
  );

  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const measure = () => {
      const probe = el.querySelector<HTMLElement>(".log-measure");
      const m = metrics.current;
      m.height = el.clientHeight;
      m.width = el.clientWidth;
      if (probe && probe.getBoundingClientRect().width > 0) m.charWidth = probe.getBoundingClientRect().width / 100;
      redraw();
    };
    measure();
    const resize = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    resize?.observe(el);
    // Behind another tab or panel the viewer draws nothing; it catches up once it shows again.
    const sight =
      typeof IntersectionObserver === "undefined"
        ? null
        : new IntersectionObserver((entries) => {
            visible.current = entries.some((e) => e.isIntersecting);
            if (visible.current && missed.current) {
              missed.current = false;
              measure();
            }
          });
    sight?.observe(el);
    return () => {
      resize?.disconnect();
      sight?.disconnect();
    };
  }, [redraw]);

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

  const matcher = useRef<LogMatches | null>(null);
  if (search) matcher.current ??= new LogMatches();
  else matcher.current = null;
  const matches = search ? matcher.current!.update(buffer, search.query) : null;
  const matchCount = matches?.length ?? 0;
  const current = search && matches && matchCount ? matches.at(Math.min(search.index, matchCount - 1)) : -1;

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

  const step = (by: number) => {
    if (!search || !matches || !matchCount) return;
    const index = (Math.min(search.index, matchCount - 1) + by + matchCount) % matchCount;
    setSearch({ ...search, index });
    reveal(matches.at(index));
  };
  const openSearch = () => {
    setSearch((s) => s ?? { query: "", index: 0 });
    requestAnimationFrame(() => searchBox.current?.select());
  };
  const closeSearch = () => {
    setSearch(null);
    scroller.current?.focus();
  };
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
      {search && (
        <div className="log-search">
          <input
            ref={searchBox}
            aria-label="logs-search"
            placeholder="Find"
            value={search.query}
            onChange={(e) => setSearch({ query: e.target.value, index: 0 })}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                step(e.shiftKey ? -1 : 1);
              } else if (e.key === "Escape") {
                e.preventDefault();
                e.stopPropagation();
                closeSearch();
              }
            }}
          />
          <span className="log-search-count" data-testid="logs-search-count">
            {search.query ? (matchCount ? `${Math.min(search.index, matchCount - 1) + 1} of ${matchCount}` : "No results") : ""}
          </span>
          <button
            type="button"
            className="strip-button"
            aria-label="logs-search-previous"
            title="Previous match (Shift+Enter)"
            disabled={!matchCount}
            onClick={() => step(-1)}
          >
            <ChevronUp size={14} />
          </button>
          <button
            type="button"
            className="strip-button"
            aria-label="logs-search-next"
            title="Next match (Enter)"
            disabled={!matchCount}
            onClick={() => step(1)}
          >
            <ChevronDown size={14} />
          </button>
          <button type="button" className="strip-button" aria-label="logs-search-close" title="Close (Esc)" onClick={closeSearch}>
            <X size={14} />
          </button>
        </div>
      )}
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
