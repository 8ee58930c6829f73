// Transaction ids of context operations (switches, proxy set-ups, proxy
// checks). Each page load counts up from its load time in milliseconds times
// 1000, so its ids exceed those of every earlier load, which the back end
// still remembers. Taking a new id makes every older operation stale.

let lastTransactionId = Date.now() * 1000;

export function nextTransactionId(): number {
  lastTransactionId += 1;
  return lastTransactionId;
}

export function isLatestTransaction(id: number): boolean {
  return id === lastTransactionId;
}

/** For tests: start counting again from a known base. */
export function resetTransactionIds(base: number): void {
  lastTransactionId = base;
}
