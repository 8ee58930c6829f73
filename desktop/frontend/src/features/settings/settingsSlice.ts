// The page's mirror of the saved settings, the deferred settings (proxy
// secrets, detected shells) and the settings dialog's open section.

import type { StateCreator } from "zustand/vanilla";
import { settingsGet } from "../../ipc/commands";
import type { AlertSlice } from "../../shared/alerts";
import { fieldSetter, type Setter } from "../../shared/slice";
import { runLoadDeferredSettings } from "./deferredSettings";
import { featureFlagDefaults, featureFlags, type FeatureFlag } from "./featureFlags";
import { updateSavedSettings } from "./savedSettings";
import type { AppSettings, HiddenKubernetesContext, KubernetesContextSettings, ShellProfile } from "../../ipc/settingsWire";

export type SettingsSectionType = "general" | "terminal" | "kubeconfig" | "actionWheel" | "tools" | "shortcuts" | "about";

export type SettingsSection = { type: Exclude<SettingsSectionType, "kubeconfig"> } | { type: "kubeconfig"; expandedContextKey?: string };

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

function initialSettingsFields() {
  return {
    ...featureFlagDefaults,
    ...settingsMirrorDefaults,
    areDeferredSettingsLoaded: false,
    settingsOpenSection: null as SettingsSection | null,
  };
}

export type SettingsFields = ReturnType<typeof initialSettingsFields>;

export interface SettingsActions {
  setSettingsOpenSection: Setter<SettingsSection | null>;
  setEnableKubectlAlias: Setter<boolean>;
  setEnableKubectlAutocomplete: Setter<boolean>;
  setEnableCopyPasteOnRightClick: Setter<boolean>;
  setEnableBuiltInEditor: Setter<boolean>;
  setUseBundledKubectl: Setter<boolean>;
  setEnableWslSocksListener: Setter<boolean>;
  setEnableActionWheel: Setter<boolean>;
  setEnableRbacViewer: Setter<boolean>;
  setEnableResourceExplorer: Setter<boolean>;
  setEnableKeyboardShortcuts: Setter<boolean>;
  setModifyKubeconfigFiles: Setter<boolean>;
  setSavableKubernetesContextsSettings: Setter<KubernetesContextSettings[]>;
  setShellProfiles: Setter<ShellProfile[]>;
  setDefaultShellId: Setter<string | null>;
  setHiddenKubernetesContexts: Setter<HiddenKubernetesContext[]>;
  setCustomKubeconfigPaths: Setter<string[]>;
  setReporterName: Setter<string>;
  setReporterEmail: Setter<string>;
  setIsDebugMode: Setter<boolean>;
  setActionWheelPins: Setter<string[]>;

  recordShellUsage: (profileId: string) => void;
  loadSavedSettings: () => Promise<void>;
  loadDeferredSettings: () => Promise<void>;
}

export type SettingsSlice = SettingsFields & SettingsActions;

const recentShellLimit = 8;

/** The settings mirror as `loadSavedSettings` fills it from a settings document. */
export function settingsMirrorFrom(settings: Partial<AppSettings> | null): Partial<SettingsFields> {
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

export const createSettingsSlice: StateCreator<SettingsSlice & AlertSlice, [], [], SettingsSlice> = (set, get) => {
  const field = fieldSetter<SettingsSlice>(set);
  return {
    ...initialSettingsFields(),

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
    setSavableKubernetesContextsSettings: field("savableKubernetesContextsSettings"),
    setShellProfiles: field("shellProfiles"),
    setDefaultShellId: field("defaultShellId"),
    setHiddenKubernetesContexts: field("hiddenKubernetesContexts"),
    setCustomKubeconfigPaths: field("customKubeconfigPaths"),
    setReporterName: field("reporterName"),
    setReporterEmail: field("reporterEmail"),
    setIsDebugMode: field("isDebugMode"),
    setActionWheelPins: field("actionWheelPins"),

    recordShellUsage: (profileId) => {
      const next = [profileId, ...get().recentShellProfileIds.filter((id) => id !== profileId)].slice(0, recentShellLimit);
      set({ recentShellProfileIds: next });
      updateSavedSettings((settings) => ({ ...settings, recentShellProfileIds: next })).catch((err: unknown) =>
        console.error("Failed to persist recent shell profiles:", err),
      );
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
};
