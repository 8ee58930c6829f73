// The page's one state store. Views subscribe to single fields with
// `useAppStore(selector)`; other code reads `getAppState()` and changes the
// state only through its actions.

import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";
import { settingsGet } from "../ipc/commands";
import type {
  AppSettings,
  DiscoveredContext,
  HiddenKubernetesContext,
  KubernetesContextSettings,
  ShellProfile,
} from "../ipc/types";
import { runLoadDeferredSettings } from "./deferredSettings";
import { clampCellIndex, redistributeStacks } from "./grid";
import { updateSavedSettings } from "./savedSettings";
import type {
  AppAlert,
  CompletionItem,
  ConnectionStatus,
  FeedbackModalType,
  GridLayout,
  ScreenRect,
  SettingsSection,
  WorkbenchPanel,
} from "./types";

const flagDefaults = {
  enableKubectlAlias: true,
  enableKubectlAutocomplete: true,
  enableCopyPasteOnRightClick: true,
  enableBuiltInEditor: true,
  useBundledKubectl: true,
  enableWslSocksListener: true,
  enableActionWheel: true,
  enableRbacViewer: true,
  enableResourceExplorer: true,
  enableKeyboardShortcuts: true,
  modifyKubeconfigFiles: false,
};

export type FeatureFlag = keyof typeof flagDefaults;
export const featureFlagDefaults: Readonly<Record<FeatureFlag, boolean>> = flagDefaults;
export const featureFlags = Object.keys(featureFlagDefaults) as FeatureFlag[];

const settingsMirrorDefaults = {
  savableKubernetesContextsSettings: [] as KubernetesContextSettings[],
  shellProfiles: [] as ShellProfile[],
  defaultShellId: null as string | null,
  hiddenKubernetesContexts: [] as HiddenKubernetesContext[],
  customKubeconfigPaths: [] as string[],
  reporterName: "",
  reporterEmail: "",
  recentShellProfileIds: [] as string[],
  actionWheelPins: [] as string[],
  isDebugMode: false,
};

function initialFields() {
  return {
    ...featureFlagDefaults,
    ...settingsMirrorDefaults,
    // workbench
    panels: [] as WorkbenchPanel[],
    gridLayout: { rows: 1, cols: 1 } as GridLayout,
    cellStacks: [[]] as string[][],
    focusedSlotIndex: 0,
    startingTerminals: {} as Record<string, string>,
    panelHints: {} as Record<string, string>,
    kvelmCellHintsActive: false,
    kvelmHint: "",
    kubeconfigEditorDirtyIds: [] as string[],
    kubeconfigEditorPendingCloseId: null as string | null,
    // contexts, namespaces, connection
    discoveredContexts: [] as DiscoveredContext[],
    activeDiscoveredContext: null as DiscoveredContext | null,
    isDiscovering: true,
    isDiscoveringWsl: false,
    kubernetesContextNames: [] as string[],
    kubernetesCurrentContextName: "",
    kubernetesCurrentNamespaceName: null as string | null,
    kubernetesNamespacesFetchError: null as string | null,
    reFetchKubernetesNamespaces: true,
    reFetchKubernetesContexts: false,
    areKubernetesContextsFetching: false,
    ignoreNextKubeconfigContextChange: false,
    ignoreNextKubeconfigNamespaceChange: false,
    forceNamespaceLoader: true,
    activeContextSwitchId: null as number | null,
    isDeferredProxySetupInFlight: false,
    connectionStatus: "unknown" as ConnectionStatus,
    recheckConnectionId: 0,
    proxySetupRequestId: 0,
    areDeferredSettingsLoaded: false,
    // terminals
    terminalSearchOpenId: null as string | null,
    terminalAutocompleteData: [] as CompletionItem[],
    terminalAutocompleteFilteredData: [] as CompletionItem[],
    terminalIsAutoCompleteListOpen: false,
    terminalAutoCompleteSearchQuery: "",
    terminalAutocompleteCursorRect: null as ScreenRect | null,
    terminalAutocompleteTerminalId: null as string | null,
    // dialogs and overlays
    settingsOpenSection: null as SettingsSection | null,
    feedbackModalType: null as FeedbackModalType | null,
    tourStepIndex: null as number | null,
    actionWheelOpen: false,
    actionWheelPosition: null as { x: number; y: number } | null,
    alert: null as AppAlert | null,
  };
}

export type AppFields = ReturnType<typeof initialFields>;

type Setter<K extends keyof AppFields> = (value: AppFields[K]) => void;

export interface AppActions {
  setSettingsOpenSection: Setter<"settingsOpenSection">;
  setEnableKubectlAlias: Setter<"enableKubectlAlias">;
  setEnableKubectlAutocomplete: Setter<"enableKubectlAutocomplete">;
  setEnableCopyPasteOnRightClick: Setter<"enableCopyPasteOnRightClick">;
  setEnableBuiltInEditor: Setter<"enableBuiltInEditor">;
  setUseBundledKubectl: Setter<"useBundledKubectl">;
  setEnableWslSocksListener: Setter<"enableWslSocksListener">;
  setEnableActionWheel: Setter<"enableActionWheel">;
  setEnableRbacViewer: Setter<"enableRbacViewer">;
  setEnableResourceExplorer: Setter<"enableResourceExplorer">;
  setEnableKeyboardShortcuts: Setter<"enableKeyboardShortcuts">;
  setModifyKubeconfigFiles: Setter<"modifyKubeconfigFiles">;
  setKvelmCellHintsActive: Setter<"kvelmCellHintsActive">;
  setKvelmHint: Setter<"kvelmHint">;
  setAlert: Setter<"alert">;
  setReFetchKubernetesNamespaces: Setter<"reFetchKubernetesNamespaces">;
  setReFetchKubernetesContexts: Setter<"reFetchKubernetesContexts">;
  setAreKubernetesContextsFetching: Setter<"areKubernetesContextsFetching">;
  setIgnoreNextKubeconfigContextChange: Setter<"ignoreNextKubeconfigContextChange">;
  setIgnoreNextKubeconfigNamespaceChange: Setter<"ignoreNextKubeconfigNamespaceChange">;
  setSavableKubernetesContextsSettings: Setter<"savableKubernetesContextsSettings">;
  setForceNamespaceLoader: Setter<"forceNamespaceLoader">;
  setKubernetesContextNames: Setter<"kubernetesContextNames">;
  setKubernetesCurrentContextName: Setter<"kubernetesCurrentContextName">;
  setKubernetesCurrentNamespaceName: Setter<"kubernetesCurrentNamespaceName">;
  setKubernetesNamespacesFetchError: Setter<"kubernetesNamespacesFetchError">;
  setTerminalSearchOpenId: Setter<"terminalSearchOpenId">;
  setTerminalAutocompleteData: Setter<"terminalAutocompleteData">;
  setTerminalIsAutoCompleteListOpen: Setter<"terminalIsAutoCompleteListOpen">;
  setTerminalAutoCompleteSearchQuery: Setter<"terminalAutoCompleteSearchQuery">;
  setTerminalAutocompleteCursorRect: Setter<"terminalAutocompleteCursorRect">;
  setTerminalAutocompleteTerminalId: Setter<"terminalAutocompleteTerminalId">;
  setPanels: Setter<"panels">;
  setCellStacks: Setter<"cellStacks">;
  setShellProfiles: Setter<"shellProfiles">;
  setDefaultShellId: Setter<"defaultShellId">;
  setDiscoveredContexts: Setter<"discoveredContexts">;
  setActiveDiscoveredContext: Setter<"activeDiscoveredContext">;
  setIsDiscovering: Setter<"isDiscovering">;
  setIsDiscoveringWsl: Setter<"isDiscoveringWsl">;
  setHiddenKubernetesContexts: Setter<"hiddenKubernetesContexts">;
  setCustomKubeconfigPaths: Setter<"customKubeconfigPaths">;
  setConnectionStatus: Setter<"connectionStatus">;
  setFeedbackModalType: Setter<"feedbackModalType">;
  setReporterName: Setter<"reporterName">;
  setReporterEmail: Setter<"reporterEmail">;
  setTourStepIndex: Setter<"tourStepIndex">;
  setIsDebugMode: Setter<"isDebugMode">;
  setActionWheelPins: Setter<"actionWheelPins">;
  setKubeconfigEditorPendingCloseId: Setter<"kubeconfigEditorPendingCloseId">;

  setErrorMessageAndTitle: (title: string, message: string) => void;
  setPanelHint: (panelId: string, text: string) => void;
  setTerminalStarting: (terminalId: string, text: string | null) => void;
  setTerminalAutocompleteFilteredData: (items: CompletionItem[]) => void;
  beginContextSwitch: (switchId: number) => void;
  endContextSwitch: (switchId: number) => void;
  handOffContextSwitch: (switchId: number) => void;
  deferNamespaceLoaderToProxySetup: () => void;
  settleDeferredProxySetup: () => void;
  requestConnectionRecheck: () => void;
  requestProxySetup: () => void;
  setGridLayout: (layout: GridLayout) => void;
  setFocusedSlotIndex: (index: number) => void;
  pushPanelToCell: (panelId: string, cellIndex?: number) => void;
  bringPanelToTop: (panelId: string) => void;
  removePanelFromCells: (panelId: string) => void;
  openActionWheel: (point: { x: number; y: number }) => void;
  closeActionWheel: () => void;
  recordShellUsage: (profileId: string) => void;
  setKubeconfigEditorDirty: (panelId: string, dirty: boolean) => void;
  loadSavedSettings: () => Promise<void>;
  loadDeferredSettings: () => Promise<void>;
}

export type AppState = AppFields & AppActions;

const recentShellLimit = 8;

/** The settings mirror as `loadSavedSettings` fills it from a settings document. */
export function settingsMirrorFrom(settings: Partial<AppSettings> | null): Partial<AppFields> {
  const s = settings ?? {};
  const flags = {} as Record<FeatureFlag, boolean>;
  for (const flag of featureFlags) flags[flag] = s[flag] ?? featureFlagDefaults[flag];
  return {
    ...flags,
    savableKubernetesContextsSettings: s.kubernetesSavableContextsSetting ?? [],
    shellProfiles: s.shellProfiles ?? [],
    hiddenKubernetesContexts: s.hiddenKubernetesContexts ?? [],
    customKubeconfigPaths: s.customKubeconfigPaths ?? [],
    recentShellProfileIds: s.recentShellProfileIds ?? [],
    actionWheelPins: s.actionWheelPins ?? [],
    defaultShellId: s.defaultShellId ?? null,
    reporterName: s.reporterName ?? "",
    reporterEmail: s.reporterEmail ?? "",
    isDebugMode: s.debugMode ?? false,
  };
}

export const appStore = createStore<AppState>()((set, get) => {
  const field =
    <K extends keyof AppFields>(key: K): Setter<K> =>
    (value) =>
      set({ [key]: value } as unknown as Partial<AppState>);

  return {
    ...initialFields(),

    setSettingsOpenSection: field("settingsOpenSection"),
    setEnableKubectlAlias: field("enableKubectlAlias"),
    setEnableKubectlAutocomplete: field("enableKubectlAutocomplete"),
    setEnableCopyPasteOnRightClick: field("enableCopyPasteOnRightClick"),
    setEnableBuiltInEditor: field("enableBuiltInEditor"),
    setUseBundledKubectl: field("useBundledKubectl"),
    setEnableWslSocksListener: field("enableWslSocksListener"),
    setEnableActionWheel: field("enableActionWheel"),
    setEnableRbacViewer: field("enableRbacViewer"),
    setEnableResourceExplorer: field("enableResourceExplorer"),
    setEnableKeyboardShortcuts: field("enableKeyboardShortcuts"),
    setModifyKubeconfigFiles: field("modifyKubeconfigFiles"),
    setKvelmCellHintsActive: field("kvelmCellHintsActive"),
    setKvelmHint: field("kvelmHint"),
    setAlert: field("alert"),
    setReFetchKubernetesNamespaces: field("reFetchKubernetesNamespaces"),
    setReFetchKubernetesContexts: field("reFetchKubernetesContexts"),
    setAreKubernetesContextsFetching: field("areKubernetesContextsFetching"),
    setIgnoreNextKubeconfigContextChange: field("ignoreNextKubeconfigContextChange"),
    setIgnoreNextKubeconfigNamespaceChange: field("ignoreNextKubeconfigNamespaceChange"),
    setSavableKubernetesContextsSettings: field("savableKubernetesContextsSettings"),
    setForceNamespaceLoader: field("forceNamespaceLoader"),
    setKubernetesContextNames: field("kubernetesContextNames"),
    setKubernetesCurrentContextName: field("kubernetesCurrentContextName"),
    setKubernetesCurrentNamespaceName: field("kubernetesCurrentNamespaceName"),
    setKubernetesNamespacesFetchError: field("kubernetesNamespacesFetchError"),
    setTerminalSearchOpenId: field("terminalSearchOpenId"),
    setTerminalAutocompleteData: field("terminalAutocompleteData"),
    setTerminalIsAutoCompleteListOpen: field("terminalIsAutoCompleteListOpen"),
    setTerminalAutoCompleteSearchQuery: field("terminalAutoCompleteSearchQuery"),
    setTerminalAutocompleteCursorRect: field("terminalAutocompleteCursorRect"),
    setTerminalAutocompleteTerminalId: field("terminalAutocompleteTerminalId"),
    setPanels: field("panels"),
    setCellStacks: field("cellStacks"),
    setShellProfiles: field("shellProfiles"),
    setDefaultShellId: field("defaultShellId"),
    setDiscoveredContexts: field("discoveredContexts"),
    setActiveDiscoveredContext: field("activeDiscoveredContext"),
    setIsDiscovering: field("isDiscovering"),
    setIsDiscoveringWsl: field("isDiscoveringWsl"),
    setHiddenKubernetesContexts: field("hiddenKubernetesContexts"),
    setCustomKubeconfigPaths: field("customKubeconfigPaths"),
    setConnectionStatus: field("connectionStatus"),
    setFeedbackModalType: field("feedbackModalType"),
    setReporterName: field("reporterName"),
    setReporterEmail: field("reporterEmail"),
    setTourStepIndex: field("tourStepIndex"),
    setIsDebugMode: field("isDebugMode"),
    setActionWheelPins: field("actionWheelPins"),
    setKubeconfigEditorPendingCloseId: field("kubeconfigEditorPendingCloseId"),

    setErrorMessageAndTitle: (title, message) =>
      set({ alert: { status: "error", message: message === "" ? title : `${title}: ${message}` } }),

    setPanelHint: (panelId, text) => {
      const hints = get().panelHints;
      if ((hints[panelId] ?? "") === text) return;
      const next = { ...hints };
      if (text === "") delete next[panelId];
      else next[panelId] = text;
      set({ panelHints: next });
    },

    setTerminalStarting: (terminalId, text) => {
      const starting = get().startingTerminals;
      if ((starting[terminalId] ?? null) === text) return;
      const next = { ...starting };
      delete next[terminalId];
      if (text !== null) next[terminalId] = text;
      set({ startingTerminals: next });
    },

    setTerminalAutocompleteFilteredData: (items) =>
      set(items.length > 0 ? { terminalAutocompleteFilteredData: items, kvelmHint: "" } : { terminalAutocompleteFilteredData: items }),

    beginContextSwitch: (switchId) => {
      const s = get();
      if (s.activeContextSwitchId === switchId && s.forceNamespaceLoader && !s.isDeferredProxySetupInFlight) return;
      set({ activeContextSwitchId: switchId, forceNamespaceLoader: true, isDeferredProxySetupInFlight: false });
    },
    endContextSwitch: (switchId) => {
      if (get().activeContextSwitchId !== switchId) return;
      set({ activeContextSwitchId: null, forceNamespaceLoader: false });
    },
    handOffContextSwitch: (switchId) => {
      if (get().activeContextSwitchId !== switchId) return;
      set({ activeContextSwitchId: null, forceNamespaceLoader: true, isDeferredProxySetupInFlight: true });
    },
    deferNamespaceLoaderToProxySetup: () => {
      const s = get();
      if (s.activeContextSwitchId !== null) return;
      if (s.forceNamespaceLoader && s.isDeferredProxySetupInFlight) return;
      set({ forceNamespaceLoader: true, isDeferredProxySetupInFlight: true });
    },
    settleDeferredProxySetup: () => {
      if (!get().isDeferredProxySetupInFlight) return;
      set({ isDeferredProxySetupInFlight: false, forceNamespaceLoader: false });
    },
    requestConnectionRecheck: () => set({ recheckConnectionId: get().recheckConnectionId + 1 }),
    requestProxySetup: () => set({ proxySetupRequestId: get().proxySetupRequestId + 1 }),

    setGridLayout: ({ rows, cols }) => {
      const s = get();
      const n = rows * cols;
      const cellStacks = redistributeStacks(s.cellStacks, n);
      const active = s.panels.find((p) => p.isActive);
      const activeCell = active ? cellStacks.findIndex((stack) => stack.includes(active.id)) : -1;
      let focusedSlotIndex: number;
      if (active && activeCell >= 0) {
        const stack = cellStacks[activeCell];
        cellStacks[activeCell] = [active.id, ...stack.filter((id) => id !== active.id)];
        focusedSlotIndex = activeCell;
      } else {
        focusedSlotIndex = clampCellIndex(s.focusedSlotIndex, n);
      }
      set({ gridLayout: { rows, cols }, cellStacks, focusedSlotIndex });
    },

    setFocusedSlotIndex: (index) => {
      const s = get();
      set({ focusedSlotIndex: clampCellIndex(index, s.gridLayout.rows * s.gridLayout.cols) });
    },

    pushPanelToCell: (panelId, cellIndex) => {
      const s = get();
      const n = s.gridLayout.rows * s.gridLayout.cols;
      const target = clampCellIndex(cellIndex ?? s.focusedSlotIndex, n);
      const cellStacks = s.cellStacks.map((stack) => stack.filter((id) => id !== panelId));
      cellStacks[target] = [panelId, ...(cellStacks[target] ?? [])];
      set({ cellStacks, focusedSlotIndex: target });
    },

    bringPanelToTop: (panelId) => {
      const s = get();
      const cell = s.cellStacks.findIndex((stack) => stack.includes(panelId));
      if (cell < 0) return;
      if (s.cellStacks[cell][0] === panelId) {
        if (s.focusedSlotIndex !== cell) set({ focusedSlotIndex: cell });
        return;
      }
      const cellStacks = [...s.cellStacks];
      cellStacks[cell] = [panelId, ...cellStacks[cell].filter((id) => id !== panelId)];
      set({ cellStacks, focusedSlotIndex: cell });
    },

    removePanelFromCells: (panelId) => {
      const s = get();
      if (!s.cellStacks.some((stack) => stack.includes(panelId))) return;
      set({ cellStacks: s.cellStacks.map((stack) => stack.filter((id) => id !== panelId)) });
    },

    openActionWheel: (point) => set({ actionWheelOpen: true, actionWheelPosition: point }),
    closeActionWheel: () => set({ actionWheelOpen: false }),

    recordShellUsage: (profileId) => {
      const next = [profileId, ...get().recentShellProfileIds.filter((id) => id !== profileId)].slice(
        0,
        recentShellLimit,
      );
      set({ recentShellProfileIds: next });
      updateSavedSettings((settings) => ({ ...settings, recentShellProfileIds: next })).catch((err: unknown) =>
        console.error("Failed to persist recent shell profiles:", err),
      );
    },

    setKubeconfigEditorDirty: (panelId, dirty) => {
      const ids = get().kubeconfigEditorDirtyIds;
      if (ids.includes(panelId) === dirty) return;
      set({ kubeconfigEditorDirtyIds: dirty ? [...ids, panelId] : ids.filter((id) => id !== panelId) });
    },

    loadSavedSettings: async () => {
      try {
        const settings = await settingsGet();
        set(settingsMirrorFrom(settings));
      } catch (err) {
        console.error("Failed to load settings:", err);
        set(settingsMirrorFrom(null));
      }
    },

    loadDeferredSettings: () => runLoadDeferredSettings({ get, set }),
  };
});

export function getAppState(): AppState {
  return appStore.getState();
}

export function useAppStore<R>(selector: (state: AppState) => R): R {
  return useStore(appStore, selector);
}

/** Puts every field back to its initial value; only tests start a page twice. */
export function resetAppStoreForTests(): void {
  appStore.setState(initialFields() as Partial<AppState>);
}
