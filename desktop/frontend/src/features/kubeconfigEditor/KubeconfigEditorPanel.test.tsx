import { act, fireEvent, render, screen } from "@testing-library/react";
import type { ReactElement } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { PanelType } from "../../shared/panel";
import { appStore, getAppState } from "../../store/appStore";
import { MockBridge } from "../../testing/mockBridge";
import { discoveredContext } from "../../testing/scenarios";
import type { WorkbenchPanel } from "../workbench/panels";
import { nextProblem } from "./KubeconfigEditorToolbar";
import { openKubeconfigEditor, openKubeconfigEditorForActiveFile } from "./openPanel";
import { fileOptions, modelUriOf, panelNameOf, sourceKeyOf } from "./panel";

// The code-editor widget needs a real browser; these tests look at everything around it.
vi.mock("../editor", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../editor")>()),
  CodeEditor: () => <div data-testid="code-editor-fake" />,
  DiffView: () => <div data-testid="diff-view-fake" />,
}));

const config = { type: "native" as const, path: "/home/me/.kube/config" };
const plain: WorkbenchPanel = { type: PanelType.Rbac, id: "R", name: "RBAC", isActive: false, isReady: true, view: null };
let bridge: MockBridge;

beforeEach(() => {
  appStore.setState({ panels: [plain], cellStacks: [["R"]], gridLayout: { rows: 1, cols: 1 } });
  bridge = new MockBridge({
    kubeconfig_editor_read: () => ({ content: "kind: Config\n", path: config.path, sha256: "s", isWsl: false, isWritable: false }),
  }).install();
});

function openAndRender() {
  openKubeconfigEditor(config);
  const record = getAppState().panels.find((p) => p.type === PanelType.KubeconfigEditor)!;
  render(record.view as ReactElement);
  return record;
}

describe("records", () => {
  it.each([
    [config, "Kubeconfig"],
    [{ type: "native" as const, path: "/k/dev.yaml" }, "Kubeconfig (dev.yaml)"],
    [{ type: "native" as const, path: "C:\\Users\\me\\.kube\\config" }, "Kubeconfig"],
    [{ type: "wsl" as const, distro: "Ubuntu", path: "~/.kube/config" }, "Kubeconfig (Ubuntu)"],
    // the tab label shows a file name's controls and overrides written out
    [{ type: "native" as const, path: "/k/a\u001b]0;x\u0007\u202Elmy.exe" }, "Kubeconfig (a\\x1b]0;x\\x07\\u202elmy.exe)"],
  ])("names %j %s", (source, name) => {
    expect(panelNameOf(source)).toBe(name);
  });

  it("keys one editor per file and per WSL distribution, and binds the model to the schema's folder", () => {
    expect(sourceKeyOf(config)).toBe("native-%2Fhome%2Fme%2F.kube%2Fconfig");
    expect(sourceKeyOf({ type: "wsl", distro: "Ubuntu 24", path: "/a" })).toBe(
      sourceKeyOf({ type: "wsl", distro: "Ubuntu 24", path: "/b" }),
    );
    expect(modelUriOf("native-%2Fa")).toBe("file:///quelmar-kubeconfig/native-%252Fa.yaml");
    const a = discoveredContext("a", { source: config });
    expect(
      fileOptions(
        [a, { ...a, name: "b" }, discoveredContext("c", { source: { type: "native", path: "/k/dev" } })],
        [" /k/dev ", "", "/k/x"],
      ),
    ).toEqual([config, { type: "native", path: "/k/dev" }, { type: "native", path: "/k/x" }]);
  });

  it("opens one panel per file and warns when no file is known", () => {
    openKubeconfigEditorForActiveFile();
    expect(getAppState().alert).toEqual({ status: "warning", message: "No kubeconfig files discovered" });
    appStore.setState({ discoveredContexts: [discoveredContext("dev", { source: config })] });
    openKubeconfigEditorForActiveFile();
    openKubeconfigEditor(config);
    const editors = getAppState().panels.filter((p) => p.type === PanelType.KubeconfigEditor);
    expect(editors).toHaveLength(1);
    expect(editors[0]).toMatchObject({ name: "Kubeconfig", isActive: true, source: config });
  });
});

describe("the panel", () => {
  it("shows a read-only file with Save disabled and says why", async () => {
    openAndRender();
    await screen.findByTestId("kubeconfig-editor-read-only");
    const save = screen.getByTestId("kubeconfig-editor-save");
    expect(save).toBeDisabled();
    expect(save.title).toBe("This file is not writable - Quelmar cannot save to it");
    expect(screen.getByTestId("kubeconfig-editor-file-switcher").textContent).toContain(config.path);
    expect(screen.getByTestId("kubeconfig-editor-diff")).toBeDisabled();
  });

  it("shows a failed load with Retry", async () => {
    bridge.fail("kubeconfig_editor_read", "Path '/home/me/.kube/config' is not a known kubeconfig file");
    openAndRender();
    await screen.findByText("Failed to load file: Path '/home/me/.kube/config' is not a known kubeconfig file");
    expect(screen.queryByTestId("kubeconfig-editor-loading")).toBeNull();
    bridge.answer("kubeconfig_editor_read", { content: "kind: Config\n", path: config.path, sha256: "s", isWsl: false, isWritable: true });
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await screen.findByTestId("code-editor-fake");
    expect(screen.queryByText(/Failed to load file/)).toBeNull();
  });

  it("asks before a dirty editor closes; Discard changes closes it", async () => {
    const record = openAndRender();
    await screen.findByTestId("code-editor-fake");
    act(() => {
      getAppState().setKubeconfigEditorDirty(record.id, true);
      getAppState().setKubeconfigEditorPendingCloseId(record.id);
    });
    expect(await screen.findByText("Unsaved Changes")).toBeTruthy();
    expect(screen.getByText(`${config.path} has unsaved changes. Close the editor and discard them?`)).toBeTruthy();
    expect(document.activeElement?.textContent).toBe("Keep editing");
    fireEvent.click(screen.getByTestId("kubeconfig-editor-discard"));
    expect(getAppState().panels.map((p) => p.id)).toEqual(["R"]);
    expect(getAppState().kubeconfigEditorDirtyIds).toEqual([]);
  });
});

it.each([
  ["after the cursor on a later line", 2, 1, true, 3],
  ["on the cursor's line, further right", 3, 1, true, 3],
  ["wrapping to the first", 9, 1, true, 1],
  ["before the cursor", 3, 5, false, 3],
  ["wrapping to the last", 1, 1, false, 5],
])("problem navigation %s", (_name, line, column, forward, expected) => {
  const problems = [1, 3, 5].map((n) => ({ severity: "error" as const, lineNumber: n, column: 2, message: `p${n}` }));
  expect(nextProblem(problems, line, column, forward)?.lineNumber).toBe(expected);
});
