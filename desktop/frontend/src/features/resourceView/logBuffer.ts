// The one buffer of a log view: the shown lines, each whole, bounded in lines
// and in bytes, with the oldest dropped first. The viewer subscribes to it and draws
// on its own schedule, so a busy log changes no React state per batch.

/** The most text a buffer holds, in bytes (two per UTF-16 code unit, as the engine may store
 *  it), whatever its line limit; lines are kept whole, and the oldest go first. */
export const logBufferBytes = 16 * 1024 * 1024;

/** What one line costs the buffer. */
export function logLineBytes(line: string): number {
  return 2 * line.length;
}

export function textLimitNotice(dropped: number): string {
  return `Older lines were dropped (${dropped} so far, keeping the last 16 MiB of text).`;
}

/**
 * Puts the lines of one followed log back together: the back end sends a line that grows past
 * 1 MiB in pieces, and the last line of an event marked `partial` goes on in the first line of
 * the next one. A line that reaches `maxBytes` before its end is handed on as it stands and the
 * rest starts a new one, so what waits stays bounded.
 */
export class LogLineJoiner {
  private pending: string | null = null;

  constructor(readonly maxBytes: number = logBufferBytes) {}

  /** The lines of one event that are whole. */
  push(lines: readonly string[], partial: boolean): string[] {
    const out: string[] = [];
    lines.forEach((piece, i) => {
      const line = this.pending === null ? piece : this.pending + piece;
      this.pending = null;
      if (partial && i === lines.length - 1 && logLineBytes(line) < this.maxBytes) this.pending = line;
      else out.push(line);
    });
    return out;
  }

  /** The line still waiting for its rest when the stream ends. */
  finish(): string[] {
    const rest = this.pending;
    this.pending = null;
    return rest === null ? [] : [rest];
  }
}

export type DropCause = "lines" | "text";

export class LogBuffer {
  private items: string[] = [];
  private head = 0;
  private byteSize = 0;
  private readonly listeners = new Set<() => void>();
  /** Moves on every change. */
  version = 0;
  /** Moves on every reset: the view then starts again at the end. */
  generation = 0;
  /** Lines dropped from the front since the last reset. */
  dropped = 0;
  /** Why lines were dropped, when any were: the line limit, or the byte limit. */
  dropCause: DropCause | null = null;

  constructor(
    readonly maxLines: number,
    readonly maxBytes: number = logBufferBytes,
  ) {}

  get length(): number {
    return this.items.length - this.head;
  }

  get bytes(): number {
    return this.byteSize;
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
    this.byteSize = 0;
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
    for (const line of lines) {
      this.items.push(line);
      this.byteSize += logLineBytes(line);
    }
    let drop = 0;
    const dropOne = () => {
      const at = this.head + drop++;
      this.byteSize -= logLineBytes(this.items[at]);
      this.items[at] = ""; // let go of the text before the array is compacted
    };
    while (this.length - drop > this.maxLines) {
      dropOne();
      this.dropCause = "lines";
    }
    while (this.byteSize > this.maxBytes && this.length - drop > 1) {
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
