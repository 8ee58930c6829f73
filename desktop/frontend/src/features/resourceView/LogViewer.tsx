// The read-only log viewer: it draws only the rows in sight from its buffer,
// at most once per animation frame and not at all while it is hidden, and
// follows the end only while the user has not scrolled away from it. Ctrl+F
// opens its search.

import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import type { LogBuffer } from "./logBuffer";

export const logRowHeight = 18;
/** The most characters of one line that a row draws; the rest is left out, marked (copying takes the whole line). */
export const maxDrawnLineChars = 10000;
const drawnCutMark = " \u2026";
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

/** Where each line starts, in rows, when long lines wrap at `columns` characters. */
export function wrappedOffsets(buffer: LogBuffer, columns: number): Int32Array {
  const offsets = new Int32Array(buffer.length + 1);
  for (let i = 0; i < buffer.length; i++) {
    const drawn = Math.min(buffer.at(i).length, maxDrawnLineChars + 2);
    offsets[i + 1] = offsets[i] + Math.max(1, Math.ceil(drawn / columns));
  }
  return offsets;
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

export function LogViewer({ buffer, wrap }: { buffer: LogBuffer; wrap: boolean }) {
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
  const drawn = useRef({ generation: -1, texts: new Map<number, string>() });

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
  const count = buffer.length;
  const columns = Math.max(1, Math.floor(Math.max(1, m.width - 16) / m.charWidth));
  const offsets = wrap ? wrappedOffsets(buffer, columns) : null;
  const rowOf = (line: number) => (offsets ? offsets[line] : line);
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
    el.scrollTop = Math.max(0, rowOf(line) * logRowHeight - el.clientHeight / 2);
    metrics.current.top = el.scrollTop;
    redraw();
  };

  const step = (by: number) => {
    if (!search || !matches || !matchCount) return;
    const index = (Math.min(search.index, matchCount - 1) + by + matchCount) % matchCount;
    setSearch({ ...search, index });
    reveal(matches.at(index));
  };

  // The drawn form of a long line is made once while it stays in sight, not on every drawing.
  const cut = drawn.current;
  if (cut.generation !== buffer.generation) drawn.current = { generation: buffer.generation, texts: new Map() };
  const kept = new Map<number, string>();
  const drawnText = (i: number) => {
    const line = buffer.at(i);
    if (line.length <= maxDrawnLineChars) return line;
    const at = i + buffer.dropped;
    const text = drawn.current.texts.get(at) ?? line.slice(0, maxDrawnLineChars) + drawnCutMark;
    kept.set(at, text);
    return text;
  };
  useLayoutEffect(() => {
    drawn.current.texts = kept;
  });

  // Without wrap each row sits at its own place in the content, so a new line paints one row
  // and scrolling moves what is already painted; wrapped rows flow below the first one drawn.
  const rows: React.ReactNode[] = [];
  for (let i = first; i < last; i++) {
    const text = drawnText(i);
    rows.push(
      <div
        key={i + buffer.dropped}
        className={i === current ? "log-row current" : "log-row"}
        data-line={i}
        style={offsets ? undefined : { top: i * logRowHeight }}
      >
        {search ? <Highlighted text={text} query={search.query} /> : text}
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
                setSearch(null);
                scroller.current?.focus();
              }
            }}
          />
          <span className="log-search-count" data-testid="logs-search-count">
            {search.query ? (matchCount ? `${Math.min(search.index, matchCount - 1) + 1} of ${matchCount}` : "No results") : ""}
          </span>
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
            setSearch((s) => s ?? { query: "", index: 0 });
            requestAnimationFrame(() => searchBox.current?.select());
          }
        }}
      >
        <span className="log-measure" aria-hidden="true">
          {"0".repeat(100)}
        </span>
        <div className="log-rows" style={{ height: total }}>
          {offsets ? <div style={{ transform: `translateY(${rowOf(first) * logRowHeight}px)` }}>{rows}</div> : rows}
        </div>
      </div>
    </div>
  );
}
