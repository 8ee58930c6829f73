import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PanelType } from "../../shared/panel";
import { appStore, getAppState } from "../../store/appStore";
import { MockBridge } from "../../testing/mockBridge";
import type { WorkbenchPanel } from "../workbench/panels";
import {
  canSave,
  createKubeconfigEditorSession,
  initialEditorState,
  isDirty,
  overwrittenText,
  saveTooltip,
  type KubeconfigEditorSession,
} from "./editorSession";
import { sourceKeyOf, type KubeconfigEditorPanelRecord } from "./panel";

const okText = "apiVersion: v1\nkind: Config\n";

/** The back end's kubeconfig files as the editor commands see them. */
class FakeFiles {
  files = new Map<string, string>();
  readOnly = new Set<string>();
  static sha = (text: string) => `sha-${text.length}-${text}`;
  read = (args: Record<string, unknown>) => {
    const path = (args.source as { path: string }).path;
    const content = this.files.get(path);
    if (content === undefined) throw new Error(`Failed to read '${path}': No such file or directory (os error 2)`);
    return { content, path, sha256: FakeFiles.sha(content), isWsl: false, isWritable: !this.readOnly.has(path) };
  };
  backups = new Map<string, string>();
  write = (args: Record<string, unknown>) => {
    const path = (args.source as { path: string }).path;
    const old = this.files.get(path);
    const disk = old !== undefined ? FakeFiles.sha(old) : "";
    if (args.expectedSha256 !== null && args.expectedSha256 !== disk) return { outcome: "conflict", diskSha256: disk };
    let backupPath: string | null = null;
    if (args.createBackup && old !== undefined) {
      backupPath = `/b/${this.backups.size + 1}.yaml`;
      this.backups.set(backupPath, old);
    }
    this.files.set(path, args.content as string);
    return { outcome: "written", sha256: FakeFiles.sha(args.content as string), backupPath };
  };
}

const native = (path: string) => ({ type: "native" as const, path });

function editorRecord(id: string, path: string, isActive = true): KubeconfigEditorPanelRecord {
  return {
    type: PanelType.KubeconfigEditor,
    id,
    name: "Kubeconfig",
    isActive,
    isReady: true,
    view: null,
    source: native(path),
    sourceKey: sourceKeyOf(native(path)),
  };
}

const other: WorkbenchPanel = { type: PanelType.Rbac, id: "R", name: "RBAC", isActive: false, isReady: true, view: null };

let fake: FakeFiles;
let bridge: MockBridge;
let session: KubeconfigEditorSession;
let end: () => void;
const setMarkers = vi.fn(() => true);

async function settle(ms = 0) {
  await vi.advanceTimersByTimeAsync(ms);
}

beforeEach(async () => {
  vi.useFakeTimers();
  fake = new FakeFiles();
  fake.files.set("/k/config", okText);
  fake.files.set("/k/dev.yaml", "apiVersion: v1\nkind: Config\n# dev\n");
  bridge = new MockBridge({
    kubeconfig_editor_read: fake.read,
    kubeconfig_editor_write: fake.write,
    kubeconfig_editor_check_paths: (args) => (args.paths as string[]).map((path) => ({ path, exists: false })),
  }).install();
  appStore.setState({ panels: [editorRecord("K", "/k/config"), other], cellStacks: [["K", "R"]], gridLayout: { rows: 1, cols: 1 } });
  session = createKubeconfigEditorSession("K");
  end = session.start();
  session.attachModels({ setContent: vi.fn(), setMarkers });
  await settle();
});

afterEach(() => {
  end();
  vi.useRealTimers();
});

const state = () => session.state.getState();

describe("loading and the save gate", () => {
  it("loads the panel's file and follows edits into the store's dirty list", async () => {
    expect(state()).toMatchObject({ loaded: true, editorValue: okText, baselineContent: okText, baselineSha256: FakeFiles.sha(okText) });
    session.setEditorValue(`${okText}# more\n`);
    expect(getAppState().kubeconfigEditorDirtyIds).toEqual(["K"]);
    session.setEditorValue(okText);
    expect(getAppState().kubeconfigEditorDirtyIds).toEqual([]);
  });

  it("shows a failed load and drops an answer for a key the panel no longer shows", async () => {
    const held = bridge.hold("kubeconfig_editor_read");
    session.chooseSource(native("/k/dev.yaml"));
    session.chooseSource(native("/k/config"));
    held.resolve(fake.read({ source: native("/k/dev.yaml") }));
    held.reject("Path '/k/config' is not a known kubeconfig file");
    await settle();
    expect(state()).toMatchObject({ loaded: false, loadError: "Path '/k/config' is not a known kubeconfig file", editorValue: "" });
  });

  it.each([
    ["clean", {}, false, "Save to disk"],
    ["dirty", { editorValue: "x" }, true, "Save to disk"],
    [
      "dirty with a broken reference",
      { editorValue: "x", saveBlockReason: "crossRef" as const },
      false,
      "Fix the broken references (or duplicate names) before saving",
    ],
    ["dirty while saving", { editorValue: "x", isSaving: true }, false, "Save to disk"],
    [
      "dirty and read-only",
      { editorValue: "x", isReadOnly: true, saveBlockReason: "syntax" as const },
      false,
      "This file is not writable - Quelmar cannot save to it",
    ],
  ])("%s", (_name, patch, allowed, tooltip) => {
    const s = { ...initialEditorState(), loaded: true, baselineContent: "", ...patch };
    expect(canSave(s)).toBe(allowed);
    expect(saveTooltip(s)).toBe(tooltip);
  });

  it("validates 400 ms after the last change while the editor is mounted", async () => {
    session.setEditorMounted(true);
    session.setEditorValue(`${okText}current-context: nope\n`);
    await settle(300);
    session.setEditorValue(`${okText}current-context: gone\n`);
    await settle(399);
    expect(state().saveBlockReason).toBeNull();
    setMarkers.mockClear();
    await settle(1);
    expect(state().saveBlockReason).toBe("crossRef");
    expect(setMarkers).toHaveBeenCalledTimes(1);
    expect((setMarkers.mock.calls[0] as unknown as [{ message: string }[]])[0].map((p) => p.message)).toEqual([
      "current-context 'gone' does not match any context name",
    ]);
  });
});

describe("saving", () => {
  it("asks for a backup on the first save only, and again after a switch", async () => {
    session.setEditorValue(`${okText}# 1\n`);
    await session.apply();
    session.setEditorValue(`${okText}# 2\n`);
    await session.apply();
    expect(bridge.callsOf("kubeconfig_editor_write").map((a) => [a.createBackup, a.expectedSha256])).toEqual([
      [true, FakeFiles.sha(okText)],
      [false, FakeFiles.sha(`${okText}# 1\n`)],
    ]);
    expect(isDirty(state())).toBe(false);
    expect(getAppState().panels.map((p) => p.id)).toEqual(["K", "R"]);

    session.chooseSource(native("/k/dev.yaml"));
    await settle();
    session.setEditorValue("apiVersion: v1\nkind: Config\n");
    await session.apply();
    expect(bridge.callsOf("kubeconfig_editor_write")[2].createBackup).toBe(true);
  });

  it.each([
    { refused: "Apply", closes: false },
    { refused: "Save", closes: true },
  ])("Overwrite anyway after a refused $refused keeps the outside edit in a backup and names it", async ({ refused, closes }) => {
    // the panel's first save made the one backup of its session, before the outside edit
    session.setEditorValue(`${okText}# first\n`);
    await session.apply();
    session.setEditorValue(`${okText}# mine\n`);
    fake.files.set("/k/config", `${okText}# theirs\n`);
    await (refused === "Save" ? session.saveAndClose() : session.apply());
    expect(state()).toMatchObject({ banner: "conflict", conflictSaveCloses: closes });
    expect(fake.files.get("/k/config")).toBe(`${okText}# theirs\n`);
    expect(getAppState().panels.map((p) => p.id)).toEqual(["K", "R"]);

    await session.overwriteAnyway();
    const forced = bridge.callsOf("kubeconfig_editor_write").at(-1)!;
    expect([forced.expectedSha256, forced.createBackup]).toEqual([null, true]);
    expect(fake.files.get("/k/config")).toBe(`${okText}# mine\n`);
    expect(fake.backups.get("/b/2.yaml")).toBe(`${okText}# theirs\n`);
    const named = overwrittenText("/b/2.yaml");
    expect(named).toContain("/b/2.yaml");
    if (closes) {
      expect(getAppState().panels.map((p) => p.id)).toEqual(["R"]);
      expect(getAppState().alert).toEqual({ status: "info", infinite: true, message: named });
    } else {
      expect(getAppState().panels.map((p) => p.id)).toEqual(["K", "R"]);
      expect(state()).toMatchObject({ banner: "overwritten", backupPath: "/b/2.yaml" });
      session.keepEditing();
      expect(state().banner).toBe("none");
    }
  });

  it("a forced write over a file deleted meanwhile has nothing to keep and shows no banner", async () => {
    session.setEditorValue(`${okText}# mine\n`);
    fake.files.delete("/k/config");
    await session.apply();
    expect(state().banner).toBe("conflict");
    await session.overwriteAnyway();
    expect(fake.files.get("/k/config")).toBe(`${okText}# mine\n`);
    expect(state()).toMatchObject({ banner: "none", backupPath: null });
  });

  it("keeps text and baseline when a save fails, and says so", async () => {
    bridge.fail("kubeconfig_editor_write", "Failed to write '/k/config': No space left on device (os error 28)");
    session.setEditorValue("edited");
    await session.apply();
    expect(state()).toMatchObject({ editorValue: "edited", baselineContent: okText, isSaving: false });
    expect(getAppState().alert).toEqual({
      status: "error",
      message: "Failed to save kubeconfig: Failed to write '/k/config': No space left on device (os error 28)",
    });
  });

  it("sends one write at a time", async () => {
    const held = bridge.hold("kubeconfig_editor_write");
    session.setEditorValue("edited");
    const first = session.apply();
    void session.apply();
    expect(held.calls()).toBe(1);
    held.resolve({ outcome: "written", sha256: "s", backupPath: null });
    await first;
    expect(state().isSaving).toBe(false);
  });
});

describe("the disk", () => {
  it("follows a change silently while clean, asks while dirty, ignores an equal hash, reads once per burst", async () => {
    fake.files.set("/k/config", `${okText}# v2\n`);
    bridge.emit("kubeconfig-changed");
    await settle(200);
    bridge.emit("kubeconfig-changed");
    await settle(500);
    expect(bridge.callsOf("kubeconfig_editor_read")).toHaveLength(2);
    expect(state()).toMatchObject({ editorValue: `${okText}# v2\n`, banner: "none" });

    session.setEditorValue("mine");
    bridge.emit("kubeconfig-changed");
    await settle(500);
    expect(state().banner).toBe("none");

    fake.files.set("/k/config", `${okText}# v3\n`);
    bridge.emit("kubeconfig-changed");
    await settle(500);
    expect(state()).toMatchObject({ banner: "changedOnDisk", editorValue: "mine" });

    await session.reload();
    expect(state()).toMatchObject({ banner: "none", editorValue: `${okText}# v3\n` });
  });

  it("stops listening when the panel ends", async () => {
    session.setEditorValue("mine");
    getAppState().setKubeconfigEditorPendingCloseId("K");
    end();
    expect(bridge.listenerCount("kubeconfig-changed")).toBe(0);
    expect(getAppState().kubeconfigEditorDirtyIds).toEqual([]);
    expect(getAppState().kubeconfigEditorPendingCloseId).toBeNull();
    end = () => undefined;
  });
});

describe("switching and closing", () => {
  it("asks before discarding unsaved text and activates a panel that shows the file already", async () => {
    session.setEditorValue("mine");
    session.chooseSource(native("/k/dev.yaml"));
    expect(state().pendingSwitchSource).toEqual(native("/k/dev.yaml"));
    session.cancelSwitch();
    expect(state()).toMatchObject({ pendingSwitchSource: null, editorValue: "mine" });

    session.chooseSource(native("/k/dev.yaml"));
    session.confirmSwitch();
    await settle();
    expect(session.record()).toMatchObject({ name: "Kubeconfig (dev.yaml)", sourceKey: "native-%2Fk%2Fdev.yaml" });
    expect(state().editorValue).toContain("# dev");

    appStore.setState({ panels: [...getAppState().panels, editorRecord("K2", "/k/config", false)], cellStacks: [["K", "R", "K2"]] });
    session.setEditorValue("mine again");
    session.chooseSource(native("/k/config"));
    expect(state().pendingSwitchSource).toBeNull();
    expect(getAppState().panels.find((p) => p.isActive)?.id).toBe("K2");
    expect(getAppState().cellStacks[0][0]).toBe("K2");
  });

  it("discards and closes, or keeps editing", () => {
    session.setEditorValue("mine");
    getAppState().setKubeconfigEditorPendingCloseId("K");
    session.keepEditingOnClose();
    expect(getAppState().kubeconfigEditorPendingCloseId).toBeNull();
    expect(getAppState().panels.map((p) => p.id)).toEqual(["K", "R"]);
    session.discardAndClose();
    expect(getAppState().panels.map((p) => p.id)).toEqual(["R"]);
  });
});
