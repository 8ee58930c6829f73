// The one test context, run before every test by vitest.setup.ts: the page's
// store is back at its initial state, no trust prompt is waiting, and an empty
// mock bridge answers (a test that scripts commands installs its own bridge over it).

import { MockBridge } from "./mockBridge";
import { resetAppStore } from "./store";

export function resetPageForTest(): void {
  resetAppStore();
  new MockBridge({}).install();
}
