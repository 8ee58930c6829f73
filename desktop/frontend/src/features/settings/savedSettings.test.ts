import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MockBridge } from "../../testing/mockBridge";
import { defaultAppSettings } from "../../testing/scenarios";
import { updateSavedSettings } from "./savedSettings";
import type { AppSettings } from "../../ipc/settingsWire";

let bridge: MockBridge;
beforeEach(() => {
  bridge = new MockBridge().install();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("updateSavedSettings", () => {
  it("runs read-change-write cycles one after another, so updates of different keys both survive", async () => {
    let stored = defaultAppSettings();
    const release: (() => void)[] = [];
    bridge.script({
      settings_get: () => structuredClone(stored),
      settings_set: (a) =>
        new Promise((resolve) =>
          release.push(() => {
            stored = a.settings as AppSettings;
            resolve(null);
          }),
        ),
    });
    const first = updateSavedSettings((s) => ({ ...s, reporterName: "Ada" }));
    const second = updateSavedSettings((s) => ({ ...s, reporterEmail: "ada@example.test" }));
    await vi.waitFor(() => expect(release).toHaveLength(1));
    release.shift()!();
    await first;
    await vi.waitFor(() => expect(release).toHaveLength(1));
    release.shift()!();
    await second;
    expect(stored.reporterName).toBe("Ada");
    expect(stored.reporterEmail).toBe("ada@example.test");
  });

  it("passes a failure to its caller and lets the next run go on", async () => {
    bridge.fail("settings_get", "store locked");
    await expect(updateSavedSettings((s) => s)).rejects.toThrow("store locked");
    bridge.answer("settings_get", defaultAppSettings()).answer("settings_set", null);
    await expect(updateSavedSettings((s) => s)).resolves.toBeUndefined();
  });
});
