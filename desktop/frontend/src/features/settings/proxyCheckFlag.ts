// Whether a connectivity check of the settings dialog has applied a proxy plan
// to the live context since the flag was last taken.

let ran = false;

export function markProxyCheckRan(): void {
  ran = true;
}

/** The flag's value; it is cleared by reading it. */
export function takeProxyCheckRan(): boolean {
  const was = ran;
  ran = false;
  return was;
}
