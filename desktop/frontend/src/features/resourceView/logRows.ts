// How a log buffer is laid out in rows: a long line is drawn shortened until the user
// expands it, and with wrap each row takes as many screen rows as its text needs.

import type { LogBuffer } from "./logBuffer";

export const logRowHeight = 18;
/** The most characters of one line that a row draws until it is expanded; the rest is left out, marked. */
export const maxDrawnLineChars = 10000;
/** About how many characters a long line's mark takes in a row. */
const markChars = 48;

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
export function shortEnd(line: string): number {
  const last = line.charCodeAt(maxDrawnLineChars - 1);
  return last >= 0xd800 && last <= 0xdbff ? maxDrawnLineChars - 1 : maxDrawnLineChars;
}

/** What a long line's mark says of the part a row leaves out. */
export function hiddenText(hidden: number): string {
  return `\u2026 ${hidden.toLocaleString("en-US")} more ${hidden === 1 ? "character" : "characters"}`;
}

/** The first line whose rows reach below `row`. */
export function lineAtRow(offsets: Int32Array, row: number): number {
  let lo = 0;
  let hi = offsets.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (offsets[mid] <= row) lo = mid;
    else hi = mid - 1;
  }
  return Math.min(lo, Math.max(0, offsets.length - 2));
}
