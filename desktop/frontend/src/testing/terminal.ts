// A terminal without its widget, for tests that start terminals in jsdom
// (which cannot draw one): the real command line, environment and session,
// with a fake widget that records what it is given.

import type { attachTerminal } from "../features/terminal/attachTerminal";
import { createTerminalPanel } from "../features/terminal/createTerminalPanel";
import type { ShellProfile } from "../ipc/settingsWire";

type Attach = typeof attachTerminal;

export function fakeAttach(overrides: { cleanup?: () => void } = {}): Attach {
  return async () =>
    ({
      terminal: {
        focus() {},
        dispose() {},
        getSelection: () => "",
        paste() {},
        onSelectionChange: () => ({ dispose() {} }),
      },
      searchAddon: {},
      fitAddon: {},
      resizeObserver: { disconnect() {} },
      cleanup: overrides.cleanup ?? (() => {}),
      outputArrived: false,
    }) as unknown as Awaited<ReturnType<Attach>>;
}

/** createTerminalPanel with the fake widget. */
export const createHeadlessTerminalPanel = (profile?: ShellProfile | null) => createTerminalPanel(profile, fakeAttach());
