// The settings dialog's save: one queued read of the stored document, the
// draft's keys written over it together with the proxy secret changes, and the
// store updated only once the back end has confirmed the write.

import { discoverKubeconfigs, settingsGet, settingsSetWithProxySecrets } from "../../ipc/commands";
import { getAppState } from "../../store/appStore";
import { featureFlags } from "../settings/featureFlags";
import { serialSettingsWrite } from "../settings/savedSettings";
import { documentForSave, entriesForStore, proxySecretChanges, type SettingsDraft } from "./settingsDraft";

export async function saveSettingsDraft(draft: SettingsDraft, baseline: SettingsDraft): Promise<void> {
  const pathsChanged = JSON.stringify(baseline.customKubeconfigPaths) !== JSON.stringify(draft.customKubeconfigPaths);
  await serialSettingsWrite(async () => {
    const read = await settingsGet();
    const changes = proxySecretChanges(draft.savableKubernetesContextsSettings, baseline.savableKubernetesContextsSettings);
    await settingsSetWithProxySecrets({ settings: documentForSave(read, draft), changes });
  });

  const s = getAppState();
  const flags = {} as Partial<SettingsDraft>;
  for (const flag of featureFlags) flags[flag] = draft[flag];
  s.setSavableKubernetesContextsSettings(
    entriesForStore(
      draft.savableKubernetesContextsSettings,
      baseline.savableKubernetesContextsSettings,
      s.savableKubernetesContextsSettings,
    ),
  );
  s.setShellProfiles(draft.shellProfiles);
  s.setDefaultShellId(draft.defaultShellId);
  s.setHiddenKubernetesContexts(draft.hiddenKubernetesContexts);
  s.setCustomKubeconfigPaths(draft.customKubeconfigPaths);
  s.setActionWheelPins(draft.actionWheelPins);
  applyFlags(flags);

  if (pathsChanged) {
    try {
      const result = await discoverKubeconfigs({ wslMode: "cached" });
      getAppState().setDiscovery(result);
    } catch (err) {
      console.error("Failed to refresh discovery after saving custom kubeconfig paths:", err);
    }
  }
}

function applyFlags(flags: Partial<SettingsDraft>): void {
  const s = getAppState();
  const setters = {
    enableKubectlAlias: s.setEnableKubectlAlias,
    enableKubectlAutocomplete: s.setEnableKubectlAutocomplete,
    enableCopyPasteOnRightClick: s.setEnableCopyPasteOnRightClick,
    enableBuiltInEditor: s.setEnableBuiltInEditor,
    useBundledKubectl: s.setUseBundledKubectl,
    enableWslSocksListener: s.setEnableWslSocksListener,
    enableActionWheel: s.setEnableActionWheel,
    enableRbacViewer: s.setEnableRbacViewer,
    enableResourceExplorer: s.setEnableResourceExplorer,
    enableKeyboardShortcuts: s.setEnableKeyboardShortcuts,
    modifyKubeconfigFiles: s.setModifyKubeconfigFiles,
  };
  for (const flag of featureFlags) {
    const value = flags[flag];
    if (typeof value === "boolean") setters[flag](value);
  }
}
