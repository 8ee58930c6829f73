// Back-pressure between a session's output and its widget: the widget takes bytes at once but
// parses them later, and refuses what comes once far too much waits. Past the high mark the
// session's reader is paused (the program then waits on its own writes, as on a slow
// terminal); once the widget has parsed its way below the low mark it reads again.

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
