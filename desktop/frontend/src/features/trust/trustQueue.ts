// One queue of trust prompts: the entry shown by its dialog and the entries
// waiting behind it in arrival order. The queue's state is a field of the page's
// store (the dialog draws it from there); a `TrustQueue` reads and writes that
// field. Requests with the identity of a shown or waiting entry join its
// waiters, so one answer reaches every caller that asked about the same thing.

export type Waiter = (answer: boolean) => void;

export interface Prompt {
  waiters: Waiter[];
}

/** What a queue holds: the shown entry and the ones behind it. */
export interface PromptQueueState<E extends Prompt> {
  current: E | null;
  waiting: E[];
}

export const emptyPrompts: PromptQueueState<never> = { current: null, waiting: [] };

export class TrustQueue<E extends Prompt> {
  constructor(
    readonly identity: (entry: E) => string,
    private readonly read: () => PromptQueueState<E>,
    private readonly write: (state: PromptQueueState<E>) => void,
  ) {}

  get current(): E | null {
    return this.read().current;
  }

  /** Adds a caller's request; its answer comes when the entry is trusted or declined. */
  enqueue(entry: Omit<E, "waiters">, waiter: Waiter): void {
    const state = this.read();
    const key = this.identity(entry as E);
    const same = [state.current, ...state.waiting].find((e) => e !== null && this.identity(e) === key);
    if (same) {
      // The entry keeps its identity: a trust in flight compares the shown entry by reference.
      same.waiters.push(waiter);
      return;
    }
    const waiting = [...state.waiting, { ...entry, waiters: [waiter] } as E];
    if (state.current === null) this.write({ current: waiting[0], waiting: waiting.slice(1) });
    else this.write({ current: state.current, waiting });
  }

  /** Answers every waiter of the current entry and shows the next one. */
  resolve(answer: boolean): void {
    const entry = this.read().current;
    if (!entry) return;
    this.write({ current: null, waiting: this.read().waiting });
    for (const w of entry.waiters) w(answer);
    const { current, waiting } = this.read();
    if (current === null) this.write({ current: waiting[0] ?? null, waiting: waiting.slice(1) });
  }

  /** Shows new details in place of the current entry; its waiters stay. */
  replaceCurrent(entry: E): void {
    this.write({ current: entry, waiting: this.read().waiting });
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
