import { settingsGet, settingsSet } from "../../ipc/commands";
import type { AppSettings } from "../../ipc/settingsWire";

let chain: Promise<unknown> = Promise.resolve();

/**
 * Runs one read-modify-write of the persisted settings after every earlier one
 * has ended (whether it succeeded or failed). Every write the page makes goes
 * through here, so two writers of different keys cannot undo each other.
 */
export function serialSettingsWrite<T>(job: () => Promise<T>): Promise<T> {
  const run = chain.then(job);
  chain = run.catch(() => undefined);
  return run;
}

/**
 * Changes the persisted settings by a function of their current value: a
 * read, the change and a write, in the page's one settings queue. A change
 * function that returns null writes nothing.
 */
export function updateSavedSettings(change: (settings: AppSettings) => AppSettings | null): Promise<void> {
  return serialSettingsWrite(async () => {
    const next = change(await settingsGet());
    if (next !== null) await settingsSet({ settings: next });
  });
}
