// The settings dialog's "Kubeconfig" section as far as the dialog owns it: the
// switch that lets switches write the user's kubeconfig files.

import { SettingRow, type SetDraftField } from "./settingRows";
import type { SettingsDraft } from "./settingsDraft";

export function KubeconfigSettingsSlot({
  draft,
  setField,
}: {
  draft: SettingsDraft;
  setField: SetDraftField;
  expandedContextKey?: string;
}) {
  return (
    <section className="settings-section">
      <h3>Behavior</h3>
      <SettingRow
        label="Write changes to kubeconfig files"
        description="Context and namespace switches update the kubeconfig on disk. Off by default: switches apply only inside Quelmar and its terminals."
        checked={draft.modifyKubeconfigFiles}
        onChange={(v) => setField("modifyKubeconfigFiles", v)}
      />
    </section>
  );
}
