import { describe, expect, it } from "vitest";
import { getAppState } from "./appStore";

describe("actions that keep values when nothing changes", () => {
  it("setPanelHint, setTerminalStarting and dropCompletionAttempt leave the state untouched when nothing changes", () => {
    const s0 = getAppState();
    s0.setPanelHint("p", "");
    s0.setTerminalStarting("t", null);
    s0.dropCompletionAttempt("t");
    expect(getAppState()).toBe(s0);
    s0.setPanelHint("p", "hint");
    const hints = getAppState().panelHints;
    getAppState().setPanelHint("p", "hint");
    expect(getAppState().panelHints).toBe(hints);
    getAppState().setPanelHint("p", "");
    expect(getAppState().panelHints).toEqual({});
  });

  it("setKubeconfigEditorDirty adds and removes ids once", () => {
    const { setKubeconfigEditorDirty } = getAppState();
    setKubeconfigEditorDirty("a", true);
    setKubeconfigEditorDirty("a", true);
    expect(getAppState().kubeconfigEditorDirtyIds).toEqual(["a"]);
    setKubeconfigEditorDirty("a", false);
    expect(getAppState().kubeconfigEditorDirtyIds).toEqual([]);
  });

  it("a non-empty completion list clears the helper's hint", () => {
    getAppState().setKvelmHint("from kvelm");
    getAppState().setTerminalAutocompleteFilteredData([]);
    expect(getAppState().kvelmHint).toBe("from kvelm");
    getAppState().setTerminalAutocompleteFilteredData([
      { option: "get", description: null, isFlag: false, replacementIndex: 0, replacementLength: 0, cursorPosition: 0, isCurrent: true },
    ]);
    expect(getAppState().kvelmHint).toBe("");
  });
});
