// The one buffer of a log view: the shown lines, bounded in lines and in
// text, with the oldest dropped first. The viewer subscribes to it and draws
// on its own schedule, so a busy log changes no React state per batch.

/** The longest line kept; a longer one is cut there and marked. The back end cuts followed lines the same way. */
export const maxLogLineChars = 16384;
export const logCutMark = " \u2026 [cut: line longer than 16 KiB]";
/** The most text a buffer holds (UTF-16 code units, so at most 16 MB), whatever its line limit. */
export const logBufferChars = 8 * 1024 * 1024;
export const textLimitNotice = "Older lines were dropped (keeping the last 8 MiB of text).";

export function cutLogLine(line: string): string {
  if (line.length <= maxLogLineChars) return line;
  if (line.endsWith(logCutMark) && line.length <= maxLogLineChars + logCutMark.length) return line;
  let end = maxLogLineChars;
  const last = line.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end--; // never split a surrogate pair
  return line.slice(0, end) + logCutMark;
}

export type DropCause = "lines" | "text";

export class LogBuffer {
  private items: string[] = [];
  private head = 0;
  private textSize = 0;
  private readonly listeners = new Set<() => void>();
  /** Moves on every change. */
  version = 0;
  /** Moves on every reset: the view then starts again at the end. */
  generation = 0;
  /** Lines dropped from the front since the last reset. */
  dropped = 0;
  /** Why lines were dropped, when any were: the line limit, or the text limit. */
  dropCause: DropCause | null = null;

  constructor(
    readonly maxLines: number,
    readonly maxChars: number = logBufferChars,
  ) {}

  get length(): number {
    return this.items.length - this.head;
  }

  get chars(): number {
    return this.textSize;
  }

  at(index: number): string {
    return this.items[this.head + index];
  }

  lines(): string[] {
    return this.items.slice(this.head);
  }

  append(lines: readonly string[]): void {
    if (!lines.length) return;
    this.add(lines);
    this.changed();
  }

  /** Starts again with these lines. */
  reset(lines: readonly string[] = []): void {
    this.items = [];
    this.head = 0;
    this.textSize = 0;
    this.dropped = 0;
    this.dropCause = null;
    this.generation++;
    this.add(lines);
    this.changed();
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private add(lines: readonly string[]): void {
    for (const raw of lines) {
      const line = cutLogLine(raw);
      this.items.push(line);
      this.textSize += line.length;
    }
    let drop = 0;
    const dropOne = () => {
      const at = this.head + drop++;
      this.textSize -= this.items[at].length;
      this.items[at] = ""; // let go of the text before the array is compacted
    };
    while (this.length - drop > this.maxLines) {
      dropOne();
      this.dropCause = "lines";
    }
    while (this.textSize > this.maxChars && this.length - drop > 1) {
      dropOne();
      this.dropCause = "text";
    }
    this.head += drop;
    this.dropped += drop;
    if (this.head > 4096 && this.head * 2 > this.items.length) {
      this.items = this.items.slice(this.head);
      this.head = 0;
    }
  }

  private changed(): void {
    this.version++;
    for (const listener of this.listeners) listener();
  }
}
