import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appStore, getAppState } from "../../store/appStore";
import { MockBridge } from "../../testing/mockBridge";
import { defaultAppSettings } from "../../testing/scenarios";
import { featureFlagDefaults } from "./featureFlags";
import { updateSavedSettings } from "./savedSettings";
import type { AppSettings } from "../../ipc/settingsWire";

let bridge: MockBridge;
beforeEach(() => {
  bridge = new MockBridge().install();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("small rules", () => {
  it("recordShellUsage keeps eight ids, newest first, and saves them", async () => {
    let stored = defaultAppSettings();
    bridge.script({
      settings_get: () => stored,
      settings_set: (a) => ((stored = a.settings as AppSettings), null),
    });
    const ids = ["p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9"];
    ids.forEach((id) => getAppState().recordShellUsage(id));
    expect(getAppState().recentShellProfileIds).toEqual(["p9", "p8", "p7", "p6", "p5", "p4", "p3", "p2"]);
    getAppState().recordShellUsage("p5");
    expect(getAppState().recentShellProfileIds).toEqual(["p5", "p9", "p8", "p7", "p6", "p4", "p3", "p2"]);
    await updateSavedSettings(() => null);
    expect(stored.recentShellProfileIds).toEqual(["p5", "p9", "p8", "p7", "p6", "p4", "p3", "p2"]);
  });
});

describe("loadSavedSettings", () => {
  it("falls back to the defaults when the settings cannot be read", async () => {
    appStore.setState({ enableRbacViewer: false, modifyKubeconfigFiles: true, customKubeconfigPaths: ["/x"] });
    bridge.fail("settings_get", "unreadable");
    vi.spyOn(console, "error").mockImplementation(() => {});
    await getAppState().loadSavedSettings();
    const s = getAppState();
    for (const [flag, value] of Object.entries(featureFlagDefaults)) expect(s[flag as keyof typeof featureFlagDefaults]).toBe(value);
    expect(s.modifyKubeconfigFiles).toBe(false);
    expect(s.customKubeconfigPaths).toEqual([]);
    expect(s.defaultShellId).toBeNull();
  });

  it("copies stored values and fills absent keys with defaults", async () => {
    const stored: Partial<AppSettings> = {
      enableRbacViewer: false,
      modifyKubeconfigFiles: true,
      debugMode: true,
      reporterName: "Ada",
      kubernetesSavableContextsSetting: [],
    };
    bridge.answer("settings_get", stored);
    await getAppState().loadSavedSettings();
    const s = getAppState();
    expect([s.enableRbacViewer, s.modifyKubeconfigFiles, s.enableKubectlAlias, s.isDebugMode]).toEqual([false, true, true, true]);
    expect([s.reporterName, s.reporterEmail, s.shellProfiles]).toEqual(["Ada", "", []]);
  });
});
