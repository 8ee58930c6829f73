import { settingsGet, settingsSet } from "../../ipc/commands";
import type { AppSettings } from "./wire";

let chain: Promise<unknown> = Promise.resolve();

/**
 * Changes the persisted settings by a function of their current value: a
 * read, the change and a write, run strictly after the previous call has
 * ended, so two updates of different keys cannot undo each other. A change
 * function that returns null writes nothing.
 */
export function updateSavedSettings(change: (settings: AppSettings) => AppSettings | null): Promise<void> {
  const run = chain.then(async () => {
    const next = change(await settingsGet());
    if (next !== null) await settingsSet({ settings: next });
  });
  chain = run.catch(() => undefined);
  return run;
}
