// Back-pressure between a session's output and its widget: the widget takes bytes at once but
// parses them later, and refuses what comes once far too much waits. Past the high mark the
// session's reader is paused (the program then waits on its own writes, as on a slow
// terminal); once the widget has parsed its way below the low mark it reads again.
// And the output that arrives in one go (the back end hands the page its events in batches)
// goes into the widget as one write: each write costs the widget a parse of its own.

export const outputHighMark = 1 << 20;
export const outputLowMark = 256 << 10;

export class OutputFlow {
  private waiting = 0;
  private paused = false;

  constructor(
    private readonly setPaused: (paused: boolean) => void,
    private readonly high = outputHighMark,
    private readonly low = outputLowMark,
  ) {}

  /** `n` bytes handed to the widget. */
  written(n: number): void {
    this.waiting += n;
    if (!this.paused && this.waiting > this.high) {
      this.paused = true;
      this.setPaused(true);
    }
  }

  /** `n` of the bytes handed over have been parsed (or refused). */
  parsed(n: number): void {
    this.waiting = Math.max(0, this.waiting - n);
    if (this.paused && this.waiting < this.low) {
      this.paused = false;
      this.setPaused(false);
    }
  }
}

/** Joins the pieces handed over in one task into one piece, in order, written once that task is done. */
export class JoinedOutput {
  private pieces: Uint8Array[] = [];
  private size = 0;

  constructor(
    private readonly write: (bytes: Uint8Array) => void,
    private readonly later: (run: () => void) => void = (run) => queueMicrotask(run),
  ) {}

  push(bytes: Uint8Array): void {
    this.pieces.push(bytes);
    this.size += bytes.length;
    if (this.pieces.length === 1) this.later(() => this.flush());
  }

  private flush(): void {
    const pieces = this.pieces;
    const joined = pieces.length === 1 ? pieces[0] : new Uint8Array(this.size);
    if (pieces.length > 1) {
      let at = 0;
      for (const piece of pieces) {
        joined.set(piece, at);
        at += piece.length;
      }
    }
    this.pieces = [];
    this.size = 0;
    this.write(joined);
  }
}
