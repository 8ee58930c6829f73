import type { LogBuffer } from "./logBuffer";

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
