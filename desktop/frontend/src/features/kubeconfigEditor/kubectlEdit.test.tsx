import { fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { PanelType } from "../../shared/panel";
import { appStore, getAppState } from "../../store/appStore";
import "../../testing/panels";
import { plainPanel, terminalPanel } from "../../testing/panelFixtures";
import { MockBridge } from "../../testing/mockBridge";
import type { TerminalPanel } from "../terminal/panels";
import type { EditorPanel } from "./panel";
import { removePanel } from "../workbench/panelOps";
import { cancelKubectlEdit, createSaveKeyGuard, listenForKubectlEditData, saveKubectlEdit, updateKubectlEditText } from "./kubectlEdit";

const terminal = (id: string, isActive = false): TerminalPanel => terminalPanel(id, { isActive, terminal: {}, ptyPid: 7 });
const plain = (id: string) => plainPanel(id);

const payload = { editDataFileContent: "kind: Pod\n", editDataFilePath: "/tmp/kubectl-edit-1.yaml", pausedTerminalId: "T" };

let bridge: MockBridge;
let stop: () => void;

beforeEach(async () => {
  bridge = new MockBridge({ save_or_cancel_edit_in_terminal: () => null }).install();
  appStore.setState({
    panels: [plain("X"), terminal("T", true)],
    cellStacks: [["X"], ["T"]],
    gridLayout: { rows: 1, cols: 2 },
    focusedSlotIndex: 1,
  });
  stop = listenForKubectlEditData(getAppState().setPanels, (id) => <div data-testid={`view-${id}`} />);
  await vi.waitFor(() => expect(bridge.listenerCount("kubectl-edit-data")).toBe(1));
  return () => stop();
});

const editor = () => getAppState().panels.find((p): p is EditorPanel => p.type === PanelType.Editor);
const activeIds = () =>
  getAppState()
    .panels.filter((p) => p.isActive)
    .map((p) => p.id);

function open(focusCell = 0) {
  appStore.setState({ focusedSlotIndex: focusCell });
  bridge.emit("kubectl-edit-data", payload);
  return editor()!;
}

describe("opening", () => {
  it("opens on top of the terminal's cell and leaves a way back in the terminal's note", () => {
    const e = open();
    expect(e).toMatchObject({ name: "Editor", relatedTerminalId: "T", originalContent: "kind: Pod\n", terminalKubectlEditData: payload });
    expect(getAppState().cellStacks).toEqual([["X"], [e.id, "T"]]);
    expect(activeIds()).toEqual([e.id]);

    const t = getAppState().panels.find((p): p is TerminalPanel => p.id === "T")!;
    render(<>{t.additionalInfo}</>);
    expect(screen.getByTestId("kubectl-edit-status-note").textContent).toBe("Editing data in editor. Click here to view editor.");
    getAppState().bringPanelToTop("T");
    fireEvent.click(screen.getByRole("button", { name: "here" }));
    expect(getAppState().cellStacks[1][0]).toBe(e.id);
    expect(activeIds()).toEqual([e.id]);
  });

  it("ignores an edit for a terminal the page does not have", () => {
    bridge.emit("kubectl-edit-data", { ...payload, pausedTerminalId: "gone" });
    expect(editor()).toBeUndefined();
    expect(bridge.callsOf("save_or_cancel_edit_in_terminal")).toEqual([]);
  });

  it("stops listening with the workbench", () => {
    stop();
    expect(bridge.listenerCount("kubectl-edit-data")).toBe(0);
  });
});

describe("answering kubectl", () => {
  it("saves the edited text, closes the editor and returns to the terminal without its note", async () => {
    const e = open();
    updateKubectlEditText(e.id, "kind: Pod\nmetadata: {labels: {a: b}}\n");
    expect(editor()!.terminalKubectlEditData.editDataFileContent).toContain("labels");
    expect(await saveKubectlEdit(e.id, "kind: Pod\nmetadata: {labels: {a: b}}\n")).toBe(true);
    expect(bridge.callsOf("save_or_cancel_edit_in_terminal")).toEqual([
      {
        terminalId: "T",
        editDataFilePath: payload.editDataFilePath,
        editDataFileContent: "kind: Pod\nmetadata: {labels: {a: b}}\n",
        shouldSaveChanges: true,
      },
    ]);
    expect(editor()).toBeUndefined();
    expect(activeIds()).toEqual(["T"]);
    expect(getAppState().cellStacks).toEqual([["X"], ["T"]]);
    expect((getAppState().panels.find((p) => p.id === "T") as TerminalPanel).additionalInfo).toBeNull();
  });

  it("keeps the panel when kubectl could not be answered", async () => {
    bridge.fail("save_or_cancel_edit_in_terminal", "No registered kubectl edit terminal");
    const e = open();
    expect(await saveKubectlEdit(e.id, "x")).toBe(false);
    expect(await cancelKubectlEdit(e.id)).toBe(false);
    expect(editor()?.id).toBe(e.id);
    expect(activeIds()).toEqual([e.id]);
  });

  it("closing the tab cancels; closing the terminal cancels its editor too", async () => {
    const e = open();
    removePanel(e.id);
    await vi.waitFor(() => expect(editor()).toBeUndefined());
    expect(bridge.callsOf("save_or_cancel_edit_in_terminal")[0]).toMatchObject({
      shouldSaveChanges: false,
      editDataFileContent: "kind: Pod\n",
    });

    open();
    removePanel("T");
    expect(editor()).toBeUndefined();
    await vi.waitFor(() => expect(bridge.callsOf("save_or_cancel_edit_in_terminal")).toHaveLength(2));
    expect(bridge.callsOf("save_or_cancel_edit_in_terminal")[1]).toMatchObject({ terminalId: "T", shouldSaveChanges: false });
  });

  it("runs the save key once per panel, and again after a failed save", async () => {
    const guard = createSaveKeyGuard();
    const results = [false, true];
    const save = vi.fn(async () => results.shift() ?? true);
    guard("E1", save);
    guard("E1", save);
    expect(save).toHaveBeenCalledTimes(1);
    await vi.waitFor(() => {
      guard("E1", save);
      expect(save).toHaveBeenCalledTimes(2);
    });
    await new Promise((r) => setTimeout(r, 0));
    guard("E1", save);
    expect(save).toHaveBeenCalledTimes(2);
    guard("E2", save);
    expect(save).toHaveBeenCalledTimes(3);
  });
});
