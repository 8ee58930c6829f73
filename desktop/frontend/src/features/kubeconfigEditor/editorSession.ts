// One kubeconfig editor panel's working state and flows, apart from its view:
// loading the file of the panel's source, following the disk, the validation
// runs, saving with the conflict check and the first-save backup, reloading,
// switching files and the panel's end. The view draws this state and hands
// the edit view's model over while it exists.

import { createStore, type StoreApi } from "zustand/vanilla";
import {
  discoverKubeconfigs,
  kubeconfigEditorCheckPaths,
  kubeconfigEditorRead,
  kubeconfigEditorWrite,
  kubernetesWrapperReloadConfig,
} from "../../ipc/commands";
import { listenEvent, scopedListener } from "../../ipc/events";
import type { KubeconfigSource } from "../../ipc/wire";
import { sameSource } from "../../shared/kubeconfigSource";
import { PanelType } from "../../shared/panel";
import { appStore, getAppState } from "../../store/appStore";
import { activatePanel, removePanel } from "../workbench/panelOps";
import { panelNameOf, sourceKeyOf, type KubeconfigEditorPanelRecord } from "./panel";
import { runKubeconfigValidation, type KubeconfigProblem, type SaveBlockReason } from "./validation";
import type { KubeconfigEditorFile, KubeconfigEditorWriteResult, KubeconfigPathCheck } from "../../ipc/kubeconfigEditorWire";

export const diskChangeSettleMs = 500;
export const validationDelayMs = 400;

/** "overwritten": a forced write replaced changes made on disk, which a backup keeps. */
export type BannerKind = "none" | "changedOnDisk" | "conflict" | "overwritten";

/** Where the version of the file that a forced write replaced is kept. */
export function overwrittenText(backupPath: string): string {
  return `Saved over the changes on disk. The file as it was on disk is kept in ${backupPath}`;
}

export interface KubeconfigEditorState {
  editorValue: string;
  baselineContent: string | null;
  baselineSha256: string | null;
  isWsl: boolean;
  isReadOnly: boolean;
  loaded: boolean;
  isSaving: boolean;
  saveBlockReason: SaveBlockReason | null;
  hasBackedUpThisSession: boolean;
  banner: BannerKind;
  /** The backup that the "overwritten" banner names. */
  backupPath: string | null;
  conflictSaveCloses: boolean;
  loadError: string | null;
  pendingSwitchSource: KubeconfigSource | null;
  isEditorMounted: boolean;
  isDiffMode: boolean;
  wordWrap: boolean;
}

export function initialEditorState(): KubeconfigEditorState {
  return {
    editorValue: "",
    baselineContent: null,
    baselineSha256: null,
    isWsl: false,
    isReadOnly: false,
    loaded: false,
    isSaving: false,
    saveBlockReason: null,
    hasBackedUpThisSession: false,
    banner: "none",
    backupPath: null,
    conflictSaveCloses: true,
    loadError: null,
    pendingSwitchSource: null,
    isEditorMounted: false,
    isDiffMode: false,
    wordWrap: false,
  };
}

export function isDirty(s: KubeconfigEditorState): boolean {
  return s.loaded && s.baselineContent !== null && s.editorValue !== s.baselineContent;
}

export function canSave(s: KubeconfigEditorState): boolean {
  return isDirty(s) && s.saveBlockReason === null && !s.isSaving && !s.isReadOnly;
}

/** The tooltip of Apply and Save. */
export function saveTooltip(s: KubeconfigEditorState): string {
  if (s.isReadOnly) return "This file is not writable - Quelmar cannot save to it";
  switch (s.saveBlockReason) {
    case "syntax":
      return "Fix YAML syntax errors before saving";
    case "missingRequired":
      return "Add the required apiVersion and kind fields before saving";
    case "structure":
      return "A cluster, user, or context entry is missing a required field - fix it before saving";
    case "crossRef":
      return "Fix the broken references (or duplicate names) before saving";
    default:
      return "Save to disk";
  }
}

/** What the session needs of the edit view's and the diff view's models while they exist. */
export interface EditorModels {
  /** Puts a loaded text into the models that exist and are not disposed. */
  setContent(text: string): void;
  /** Replaces the page's own markers of the edit view's model; false when it has none. */
  setMarkers(problems: KubeconfigProblem[]): boolean;
}

export interface KubeconfigEditorDeps {
  read(source: KubeconfigSource): Promise<KubeconfigEditorFile>;
  write(args: {
    source: KubeconfigSource;
    content: string;
    expectedSha256: string | null;
    createBackup: boolean;
  }): Promise<KubeconfigEditorWriteResult>;
  checkPaths(source: KubeconfigSource, paths: string[]): Promise<KubeconfigPathCheck[]>;
  onKubeconfigChanged(listener: () => void): () => void;
  removePanel(id: string): void;
  activatePanel(id: string): void;
  /** After a WSL file was written: discovery again, and a reload when it is the active file. */
  afterWslWrite(source: KubeconfigSource): void;
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export const defaultEditorDeps: KubeconfigEditorDeps = {
  read: (source) => kubeconfigEditorRead({ source }),
  write: (args) => kubeconfigEditorWrite(args),
  checkPaths: (source, paths) => kubeconfigEditorCheckPaths({ source, paths }),
  onKubeconfigChanged: (listener) => scopedListener(() => listenEvent("kubeconfig-changed", listener)),
  removePanel,
  activatePanel,
  afterWslWrite: (source) => {
    void discoverKubeconfigs({ wslMode: "reprobeExisting" }).catch(() => undefined);
    const active = getAppState().activeDiscoveredContext;
    if (active && sameSource(active.source, source)) void kubernetesWrapperReloadConfig().catch(() => false);
  },
};

export interface KubeconfigEditorSession {
  readonly state: StoreApi<KubeconfigEditorState>;
  readonly panelId: string;
  record(): KubeconfigEditorPanelRecord | undefined;
  /** Starts following the panel record; the returned function ends the session. */
  start(): () => void;
  attachModels(models: EditorModels | null): void;
  setEditorMounted(mounted: boolean): void;
  setEditorValue(text: string): void;
  save(force: boolean, closeAfter: boolean): Promise<void>;
  apply(): Promise<void>;
  saveAndClose(): Promise<void>;
  overwriteAnyway(): Promise<void>;
  reload(): Promise<void>;
  keepEditing(): void;
  chooseSource(source: KubeconfigSource): void;
  confirmSwitch(): void;
  cancelSwitch(): void;
  discardAndClose(): void;
  keepEditingOnClose(): void;
  toggleDiff(): void;
  toggleWordWrap(): void;
}

export function createKubeconfigEditorSession(panelId: string, deps: KubeconfigEditorDeps = defaultEditorDeps): KubeconfigEditorSession {
  const state = createStore<KubeconfigEditorState>(() => initialEditorState());
  const set = (patch: Partial<KubeconfigEditorState>) => state.setState(patch);
  const get = () => state.getState();

  let models: EditorModels | null = null;
  let shownKey: string | null = null;
  let ended = false;
  let stopListening: (() => void) | null = null;
  let diskTimer: ReturnType<typeof setTimeout> | null = null;
  let validationTimer: ReturnType<typeof setTimeout> | null = null;
  let validationRun = 0;

  const record = (): KubeconfigEditorPanelRecord | undefined =>
    getAppState().panels.find((p): p is KubeconfigEditorPanelRecord => p.id === panelId && p.type === PanelType.KubeconfigEditor);

  const stillShows = (key: string | null) => !ended && key !== null && shownKey === key && record()?.sourceKey === key;

  const applyFile = (file: KubeconfigEditorFile) => {
    models?.setContent(file.content);
    set({
      editorValue: file.content,
      baselineContent: file.content,
      baselineSha256: file.sha256,
      isWsl: file.isWsl,
      isReadOnly: !file.isWritable,
      loaded: true,
      loadError: null,
      banner: "none",
      backupPath: null,
      isDiffMode: false,
    });
  };

  const load = async () => {
    const r = record();
    if (!r) return;
    const key = r.sourceKey;
    try {
      const file = await deps.read(r.source);
      if (stillShows(key)) applyFile(file);
    } catch (error) {
      if (stillShows(key)) set({ loaded: false, loadError: errorText(error) });
    }
  };

  const readAfterDiskChange = async () => {
    const r = record();
    if (!r) return;
    const key = r.sourceKey;
    let file: KubeconfigEditorFile;
    try {
      file = await deps.read(r.source);
    } catch {
      return;
    }
    if (!stillShows(key) || file.sha256 === get().baselineSha256) return;
    if (isDirty(get())) set({ banner: "changedOnDisk" });
    else applyFile(file);
  };

  const onDiskChanged = () => {
    if (diskTimer) clearTimeout(diskTimer);
    diskTimer = setTimeout(() => {
      diskTimer = null;
      void readAfterDiskChange();
    }, diskChangeSettleMs);
  };

  const showKey = () => {
    const key = record()?.sourceKey ?? null;
    if (key === shownKey) return;
    shownKey = key;
    if (diskTimer) clearTimeout(diskTimer);
    diskTimer = null;
    stopListening?.();
    stopListening = null;
    if (key === null) return;
    stopListening = deps.onKubeconfigChanged(onDiskChanged);
    void load();
  };

  const scheduleValidation = () => {
    if (validationTimer) clearTimeout(validationTimer);
    validationTimer = null;
    const s = get();
    if (!s.loaded || !s.isEditorMounted || ended) return;
    validationTimer = setTimeout(() => {
      validationTimer = null;
      const run = ++validationRun;
      const now = get();
      void runKubeconfigValidation({
        text: now.editorValue,
        source: record()?.source ?? null,
        isWsl: now.isWsl,
        setSaveBlockReason: (reason) => {
          if (run === validationRun && !ended) set({ saveBlockReason: reason });
        },
        checkPaths: deps.checkPaths,
        isLatest: () => run === validationRun && !ended,
        setMarkers: (problems) => {
          models?.setMarkers(problems);
        },
      });
    }, validationDelayMs);
  };

  const save = async (force: boolean, closeAfter: boolean) => {
    const r = record();
    const s = get();
    if (!r || s.isSaving) return;
    set({ isSaving: true });
    const content = s.editorValue;
    try {
      // A forced write replaces what changed on disk since the file was loaded: the
      // session's first backup predates that change, so this write keeps one of its own.
      const result = await deps.write({
        source: r.source,
        content,
        expectedSha256: force ? null : s.baselineSha256,
        createBackup: force || !s.hasBackedUpThisSession,
      });
      if (result.outcome === "written") {
        const kept = force ? result.backupPath : null;
        set({
          baselineContent: content,
          baselineSha256: result.sha256,
          hasBackedUpThisSession: true,
          banner: kept !== null && !closeAfter ? "overwritten" : "none",
          backupPath: closeAfter ? null : kept,
          isDiffMode: false,
        });
        if (r.source.type === "wsl") deps.afterWslWrite(r.source);
        if (closeAfter) {
          // the panel goes: the page's alert names the backup instead
          if (kept !== null) getAppState().setAlert({ status: "info", infinite: true, message: overwrittenText(kept) });
          getAppState().setKubeconfigEditorDirty(panelId, false);
          deps.removePanel(panelId);
        }
      } else {
        set({ conflictSaveCloses: closeAfter, banner: "conflict" });
      }
    } catch (error) {
      getAppState().setAlert({ status: "error", message: `Failed to save kubeconfig: ${errorText(error)}` });
    } finally {
      set({ isSaving: false });
    }
  };

  const reload = async () => {
    const r = record();
    if (!r) return;
    const key = r.sourceKey;
    try {
      const file = await deps.read(r.source);
      if (stillShows(key)) applyFile(file);
    } catch (error) {
      getAppState().setAlert({ status: "error", message: `Failed to reload kubeconfig: ${errorText(error)}` });
    }
  };

  const switchTo = (source: KubeconfigSource) => {
    const r = record();
    if (!r) return;
    set({
      loaded: false,
      editorValue: "",
      baselineContent: null,
      baselineSha256: null,
      isWsl: false,
      hasBackedUpThisSession: false,
      saveBlockReason: null,
      banner: "none",
      backupPath: null,
      loadError: null,
      isDiffMode: false,
    });
    const app = getAppState();
    const next: KubeconfigEditorPanelRecord = { ...r, source, sourceKey: sourceKeyOf(source), name: panelNameOf(source) };
    app.setPanels(app.panels.map((p) => (p.id === panelId ? next : p)));
  };

  return {
    state,
    panelId,
    record,
    start() {
      ended = false;
      showKey();
      const offApp = appStore.subscribe(showKey);
      let wasDirty = isDirty(get());
      let last = get();
      const offSelf = state.subscribe((s) => {
        const dirty = isDirty(s);
        if (dirty !== wasDirty) {
          wasDirty = dirty;
          getAppState().setKubeconfigEditorDirty(panelId, dirty);
        }
        if (
          s.editorValue !== last.editorValue ||
          s.loaded !== last.loaded ||
          s.isWsl !== last.isWsl ||
          s.isEditorMounted !== last.isEditorMounted
        ) {
          last = s;
          scheduleValidation();
        }
        last = s;
      });
      return () => {
        ended = true;
        offApp();
        offSelf();
        stopListening?.();
        stopListening = null;
        shownKey = null;
        if (diskTimer) clearTimeout(diskTimer);
        if (validationTimer) clearTimeout(validationTimer);
        diskTimer = validationTimer = null;
        const app = getAppState();
        app.setKubeconfigEditorDirty(panelId, false);
        if (app.kubeconfigEditorPendingCloseId === panelId) app.setKubeconfigEditorPendingCloseId(null);
        app.setPanelHint(panelId, "");
      };
    },
    attachModels(next) {
      models = next;
    },
    setEditorMounted(mounted) {
      set({ isEditorMounted: mounted });
    },
    setEditorValue(text) {
      if (text !== get().editorValue) set({ editorValue: text });
    },
    save,
    apply: () => save(false, false),
    saveAndClose: () => save(false, true),
    overwriteAnyway: () => save(true, get().conflictSaveCloses),
    reload,
    keepEditing() {
      set({ banner: "none", backupPath: null });
    },
    chooseSource(source) {
      const r = record();
      if (!r) return;
      const key = sourceKeyOf(source);
      if (key === r.sourceKey) return;
      const other = getAppState().panels.find((p) => p.type === PanelType.KubeconfigEditor && p.sourceKey === key);
      if (other) {
        deps.activatePanel(other.id);
        return;
      }
      if (isDirty(get())) set({ pendingSwitchSource: source });
      else switchTo(source);
    },
    confirmSwitch() {
      const pending = get().pendingSwitchSource;
      if (pending) switchTo(pending);
      set({ pendingSwitchSource: null });
    },
    cancelSwitch() {
      set({ pendingSwitchSource: null });
    },
    discardAndClose() {
      const app = getAppState();
      app.setKubeconfigEditorDirty(panelId, false);
      app.setKubeconfigEditorPendingCloseId(null);
      deps.removePanel(panelId);
    },
    keepEditingOnClose() {
      getAppState().setKubeconfigEditorPendingCloseId(null);
    },
    toggleDiff() {
      set({ isDiffMode: !get().isDiffMode });
    },
    toggleWordWrap() {
      set({ wordWrap: !get().wordWrap });
    },
  };
}
