// One queue of trust prompts: the entry shown by its dialog, the entries
// waiting behind it in arrival order, and the dialog's listeners. Requests
// with the identity of a shown or waiting entry join its waiters, so one
// answer reaches every caller that asked about the same thing.

export type Waiter = (answer: boolean) => void;

export interface Prompt {
  waiters: Waiter[];
}

export class TrustQueue<E extends Prompt> {
  private currentEntry: E | null = null;
  private waiting: E[] = [];
  private listeners = new Set<() => void>();

  constructor(readonly identity: (entry: E) => string) {}

  get current(): E | null {
    return this.currentEntry;
  }

  /** Adds a caller's request; its answer comes when the entry is trusted or declined. */
  enqueue(entry: Omit<E, "waiters">, waiter: Waiter): void {
    const key = this.identity(entry as E);
    const same = [this.currentEntry, ...this.waiting].find((e) => e !== null && this.identity(e) === key);
    if (same) {
      same.waiters.push(waiter);
      return;
    }
    this.waiting.push({ ...entry, waiters: [waiter] } as E);
    if (this.currentEntry === null) this.advance();
  }

  /** Answers every waiter of the current entry and shows the next one. */
  resolve(answer: boolean): void {
    const entry = this.currentEntry;
    if (!entry) return;
    this.currentEntry = null;
    for (const w of entry.waiters) w(answer);
    this.advance();
  }

  /** Shows new details in place of the current entry; its waiters stay. */
  replaceCurrent(entry: E): void {
    this.currentEntry = entry;
    this.notify();
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  getCurrent = (): E | null => this.currentEntry;

  /** For tests: forget every entry without answering. */
  clear(): void {
    this.currentEntry = null;
    this.waiting = [];
    this.notify();
  }

  private advance(): void {
    this.currentEntry = this.waiting.shift() ?? null;
    this.notify();
  }

  private notify(): void {
    for (const l of [...this.listeners]) l();
  }
}

/** What trusting the current entry of a queue needs of its kind. */
export interface TrustSteps<E extends Prompt, Preflight> {
  /** Records the approval of the entry with the back end. */
  trust: (entry: E) => Promise<unknown>;
  /** Asks the back end again about the entry's item. */
  inspect: (entry: E) => Promise<Preflight>;
  /** The entry with the re-inspected details, or null when the item is still the one shown. */
  updated: (entry: E, again: Preflight) => E | null;
  /** Whether the re-inspection found the item approved meanwhile. */
  approved: (again: Preflight) => boolean;
  changedMessage: string;
}

/**
 * Trusts the queue's current entry. A failed trust is looked at again: an item
 * approved meanwhile resolves true, a changed item replaces the details shown
 * and fails with `changedMessage`; otherwise the trust's failure is thrown.
 * Every step first checks that its entry is still the one shown.
 */
export async function trustCurrent<E extends Prompt, P>(queue: TrustQueue<E>, steps: TrustSteps<E, P>): Promise<void> {
  const entry = queue.current;
  if (!entry) return;
  try {
    await steps.trust(entry);
  } catch (failure) {
    if (queue.current !== entry) return;
    let again: P;
    try {
      again = await steps.inspect(entry);
    } catch {
      if (queue.current !== entry) return;
      throw failure;
    }
    if (queue.current !== entry) return;
    if (steps.approved(again)) {
      queue.resolve(true);
      return;
    }
    const updated = steps.updated(entry, again);
    if (updated) {
      queue.replaceCurrent(updated);
      throw new Error(steps.changedMessage, { cause: failure });
    }
    throw failure;
  }
  if (queue.current === entry) queue.resolve(true);
}
