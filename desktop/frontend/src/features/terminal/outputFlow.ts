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

/** The most bytes joined into one write while the widget is still parsing an earlier one. */
export const joinedWriteLimit = 1 << 20;

/**
 * Joins the pieces handed over into larger writes, in order. What one task hands over is written
 * once that task is done; while the widget is still parsing an earlier write, what arrives waits
 * and is joined with what follows, up to `limit` bytes, and is written as soon as that write is
 * parsed (a piece of `limit` or more goes at once, as a second write waiting). The widget yields
 * to drawing after each write it parsed, so fewer, larger writes draw the same output in fewer
 * frames. `write` calls its `done` once the widget has parsed (or refused) the bytes.
 */
export class JoinedOutput {
  private pieces: Uint8Array[] = [];
  private size = 0;
  private scheduled = false;
  private inWidget = 0;

  constructor(
    private readonly write: (bytes: Uint8Array, done: () => void) => void,
    private readonly later: (run: () => void) => void = (run) => queueMicrotask(run),
    private readonly limit = joinedWriteLimit,
  ) {}

  push(bytes: Uint8Array): void {
    this.pieces.push(bytes);
    this.size += bytes.length;
    if (this.inWidget === 1 && this.size >= this.limit) this.flush();
    else if (!this.scheduled) {
      this.scheduled = true;
      this.later(() => {
        this.scheduled = false;
        if (this.inWidget === 0) this.flush();
      });
    }
  }

  private flush(): void {
    const pieces = this.pieces;
    if (pieces.length === 0) return;
    const joined = pieces.length === 1 ? pieces[0] : (adjacentView(pieces, this.size) ?? copied(pieces, this.size));
    this.pieces = [];
    this.size = 0;
    this.inWidget += 1;
    let done = false;
    this.write(joined, () => {
      if (done) return;
      done = true;
      this.inWidget -= 1;
      if (this.inWidget === 0 || this.size >= this.limit) this.flush();
    });
  }
}

/**
 * The pieces as one view when each begins where the one before ends in the same buffer (the
 * events of one batch from the back end are such views): they need no copy then.
 */
function adjacentView(pieces: Uint8Array[], size: number): Uint8Array | null {
  const first = pieces[0];
  let end = first.byteOffset + first.length;
  for (let i = 1; i < pieces.length; i++) {
    const piece = pieces[i];
    if (piece.buffer !== first.buffer || piece.byteOffset !== end) return null;
    end += piece.length;
  }
  return new Uint8Array(first.buffer, first.byteOffset, size);
}

function copied(pieces: Uint8Array[], size: number): Uint8Array {
  const joined = new Uint8Array(size);
  let at = 0;
  for (const piece of pieces) {
    joined.set(piece, at);
    at += piece.length;
  }
  return joined;
}
