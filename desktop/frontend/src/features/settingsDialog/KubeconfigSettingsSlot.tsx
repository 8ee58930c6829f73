// The settings dialog's "Kubeconfig" section over the dialog's draft, with the
// per-context proxy editor below a context's row.

import { getAppState } from "../../store/appStore";
import { KubeconfigSettingsSection } from "../contexts/KubeconfigSettingsSection";
import { openKubeconfigEditor } from "../kubeconfigEditor/openPanel";
import { ContextProxyEditor } from "./ContextProxyEditor";
import type { SetDraftField } from "./settingRows";
import type { SettingsDraft } from "./settingsDraft";

export function KubeconfigSettingsSlot({
  draft,
  setField,
  expandedContextKey,
}: {
  draft: SettingsDraft;
  setField: SetDraftField;
  expandedContextKey?: string;
}) {
  return (
    <KubeconfigSettingsSection
      hiddenKubernetesContexts={draft.hiddenKubernetesContexts}
      setHiddenKubernetesContexts={(v) => setField("hiddenKubernetesContexts", v)}
      customKubeconfigPaths={draft.customKubeconfigPaths}
      setCustomKubeconfigPaths={(v) => setField("customKubeconfigPaths", v)}
      savableKubernetesContextsSettings={draft.savableKubernetesContextsSettings}
      setSavableKubernetesContextsSettings={(v) => setField("savableKubernetesContextsSettings", v)}
      modifyKubeconfigFiles={draft.modifyKubeconfigFiles}
      setModifyKubeconfigFiles={(v) => setField("modifyKubeconfigFiles", v)}
      initialExpandedContextKey={expandedContextKey}
      openKubeconfigEditor={(source) => {
        getAppState().setSettingsOpenSection(null);
        openKubeconfigEditor(source);
      }}
      renderProxyEditor={(props) => <ContextProxyEditor {...props} />}
    />
  );
}
