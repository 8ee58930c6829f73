import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { getAppState } from "../../store/appStore";
import { MockBridge } from "../../testing/mockBridge";
import { bashProfile, defaultAppSettings, mockAppVersion } from "../../testing/scenarios";
import { updateSavedSettings } from "../settings/savedSettings";
import { SettingsDialog } from "./SettingsDialog";
import { saveSettingsDraft } from "./settingsSave";
import { draftFrom } from "./settingsDraft";
import type { AppSettings } from "../../ipc/settingsWire";

let bridge: MockBridge;
let stored: AppSettings;

beforeEach(() => {
  stored = defaultAppSettings({ reporterName: "Ada" });
  bridge = new MockBridge({
    settings_get: () => structuredClone(stored),
    settings_set: (a) => {
      stored = a.settings as AppSettings;
      return null;
    },
    settings_set_with_proxy_secrets: (a) => {
      stored = a.settings as AppSettings;
      return null;
    },
    "plugin:app|version": () => mockAppVersion,
    get_build_id: () => null,
    set_debug_mode: () => null,
    tools_status: () => ({ bundledKubectl: { available: true, version: "v1.37.4" }, wslKubectl: null }),
    tools_get_bundled_kubectl: () => ({ available: true, version: null }),
    settings_get_shell_path: (a) => (a.shellType === "zsh" ? "/usr/bin/zsh" : null),
    settings_get_wsl_distributions: () => [],
    discover_kubeconfigs: () => ({ contexts: [] }),
    discover_kubeconfigs_preview: () => [],
  }).install();
  getAppState().setShellProfiles([bashProfile]);
  getAppState().setDefaultShellId(bashProfile.id);
});

function open(section: Parameters<ReturnType<typeof getAppState>["setSettingsOpenSection"]>[0] = { type: "general" }) {
  render(<SettingsDialog />);
  act(() => getAppState().setSettingsOpenSection(section));
  return screen.findByTestId("settings-dialog");
}
const button = (name: string) => screen.getByRole("button", { name });

describe("settings dialog", () => {
  it("saves an unchanged draft with no secret changes and closes; Apply stays disabled", async () => {
    await open();
    expect(button("Apply")).toBeDisabled();
    fireEvent.click(screen.getByTestId("settings-save"));
    await waitFor(() => expect(getAppState().settingsOpenSection).toBeNull());
    expect(bridge.calls.map((c) => c.cmd).filter((c) => c.startsWith("settings_"))).toEqual([
      "settings_get",
      "settings_set_with_proxy_secrets",
    ]);
    expect(bridge.callsOf("settings_set_with_proxy_secrets")[0].changes).toEqual([]);
    expect(stored.reporterName).toBe("Ada");
  });

  it("applies a switch to the store only after the back end stored it, and Cancel drops unsaved edits", async () => {
    await open();
    fireEvent.click(screen.getByTestId("setting-rbac-viewer"));
    expect(getAppState().enableRbacViewer).toBe(true);
    fireEvent.click(button("Apply"));
    await waitFor(() => expect(getAppState().enableRbacViewer).toBe(false));
    expect(stored.enableRbacViewer).toBe(false);
    expect(button("Apply")).toBeDisabled();
    fireEvent.click(screen.getByTestId("setting-action-wheel"));
    fireEvent.click(button("Cancel"));
    expect(getAppState().settingsOpenSection).toBeNull();
    expect(getAppState().enableActionWheel).toBe(true);
    expect(stored.enableActionWheel).toBe(true);
  });

  it("waits for a settings write already running, so neither write undoes the other", async () => {
    const held = bridge.hold("settings_set");
    const recent = updateSavedSettings((s) => ({ ...s, recentShellProfileIds: ["r1"] }));
    await waitFor(() => expect(held.calls()).toBe(1));
    await open();
    fireEvent.click(screen.getByTestId("setting-keyboard-shortcuts"));
    fireEvent.click(screen.getByTestId("settings-save"));
    await new Promise((r) => setTimeout(r, 20));
    expect(bridge.callsOf("settings_get")).toHaveLength(1);
    stored = { ...stored, recentShellProfileIds: ["r1"] };
    held.resolve(null);
    await recent;
    await waitFor(() => expect(getAppState().settingsOpenSection).toBeNull());
    expect(stored.recentShellProfileIds).toEqual(["r1"]);
    expect(stored.enableKeyboardShortcuts).toBe(false);
  });

  it("shows a failed rollback with its errors and keeps the dialog open", async () => {
    bridge.fail("settings_set_with_proxy_secrets", {
      kind: "rollbackFailed",
      message: "Could not save the secret in the keyring.",
      rollbackErrors: ["Could not restore a proxy secret: locked", "second"],
    });
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    await open();
    fireEvent.click(screen.getByTestId("settings-save"));
    await waitFor(() =>
      expect(getAppState().alert?.message).toBe(
        "Failed to save settings: Could not save the secret in the keyring. Rollback also failed: Could not restore a proxy secret: locked; second",
      ),
    );
    expect(getAppState().settingsOpenSection).not.toBeNull();
    expect(logged).toHaveBeenCalledWith(
      "Failed to save settings:",
      expect.objectContaining({ message: "Could not save the secret in the keyring." }),
    );
  });

  it("switches debug mode at once; Cancel does not undo it", async () => {
    await open({ type: "about" });
    await waitFor(() => expect(screen.getByTestId("about-version")).toHaveTextContent(`QuelmarIDE ${mockAppVersion}`));
    expect(screen.queryByTestId("about-build-id")).toBeNull();
    fireEvent.click(screen.getByTestId("setting-debug-mode"));
    expect(getAppState().isDebugMode).toBe(true);
    expect(bridge.callsOf("set_debug_mode")).toEqual([{ enabled: true }]);
    fireEvent.click(button("Cancel"));
    expect(getAppState().isDebugMode).toBe(true);
  });

  it.each([
    { to: "General", by: "navigation" },
    { to: "Action wheel", by: "navigation" },
    { to: "Tools", by: "navigation" },
    { to: "tools", by: "terminal menu" },
  ])("starts $to at the top after a scrolled Kubeconfig section ($by)", async ({ to, by }) => {
    const dialog = await open({ type: "kubeconfig" });
    const pane = dialog.querySelector<HTMLElement>(".settings-pane")!;
    pane.scrollTop = 591;
    if (by === "navigation") fireEvent.click(within(dialog.querySelector<HTMLElement>(".settings-nav")!).getByRole("button", { name: to }));
    else act(() => getAppState().setSettingsOpenSection({ type: to as "tools" }));
    expect(pane.scrollTop).toBe(0);
  });

  it("follows the section the terminal menu asks for and keeps the edits", async () => {
    await open();
    fireEvent.click(screen.getByTestId("setting-rbac-viewer"));
    act(() => getAppState().setSettingsOpenSection({ type: "tools" }));
    await waitFor(() => expect(screen.getByTestId("tools-bundled-kubectl-status")).toHaveTextContent("Included: kubectl v1.37.4."));
    act(() => getAppState().setSettingsOpenSection({ type: "general" }));
    expect(screen.getByTestId("setting-rbac-viewer")).toHaveAttribute("data-state", "unchecked");
  });

  it("adds a shell profile with the detected path of its type and saves it", async () => {
    await open({ type: "terminal" });
    await waitFor(() => expect(screen.getByTestId("setting-use-bundled-kubectl-version")).toHaveTextContent("Included in this build."));
    fireEvent.click(screen.getByTestId("shell-profile-open-add"));
    fireEvent.change(screen.getByTestId("shell-profile-type"), { target: { value: "zsh" } });
    await waitFor(() => expect(screen.getByTestId("shell-profile-path")).toHaveValue("/usr/bin/zsh"));
    fireEvent.change(screen.getByTestId("shell-profile-env"), { target: { value: "A=1" } });
    fireEvent.click(screen.getByTestId("shell-profile-add"));
    fireEvent.click(screen.getByTestId("settings-save"));
    await waitFor(() => expect(getAppState().settingsOpenSection).toBeNull());
    expect(stored.shellProfiles?.map((p) => [p.name, p.shellType, p.path, p.environmentVariables])).toEqual([
      ["Bash", "bash", "/usr/bin/bash", undefined],
      ["zsh", "zsh", "/usr/bin/zsh", { A: "1" }],
    ]);
    expect(stored.defaultShellId).toBe(bashProfile.id);
  });
});

describe("saveSettingsDraft", () => {
  it("runs discovery again only when the custom kubeconfig paths changed", async () => {
    const baseline = draftFrom(getAppState());
    await saveSettingsDraft({ ...baseline, enableRbacViewer: false }, baseline);
    expect(bridge.callsOf("discover_kubeconfigs")).toEqual([]);
    await saveSettingsDraft({ ...baseline, customKubeconfigPaths: ["/k/extra"] }, baseline);
    expect(bridge.callsOf("discover_kubeconfigs")).toEqual([{ wslMode: "cached" }]);
    expect(stored.customKubeconfigPaths).toEqual(["/k/extra"]);
  });
});
