// The settings dialog's General section: the four feature switches.

import { SettingRow, type SetDraftField } from "./settingRows";
import type { SettingsDraft } from "./settingsDraft";

export function GeneralSection({ draft, setField }: { draft: SettingsDraft; setField: SetDraftField }) {
  const rows = [
    ["enableActionWheel", "Action wheel", "Ctrl + right-click opens a wheel of shells and panels.", "setting-action-wheel"],
    ["enableRbacViewer", "RBAC viewer", "Adds the RBAC viewer to the panel pickers.", "setting-rbac-viewer"],
    [
      "enableResourceExplorer",
      "Resource explorer",
      "Adds the resource explorer to the panel pickers to browse every resource kind, CRDs included.",
      "setting-resource-explorer",
    ],
    [
      "enableKeyboardShortcuts",
      "Keyboard shortcuts",
      "Shortcuts for changing the split and moving between cells. See Shortcuts for the list.",
      "setting-keyboard-shortcuts",
    ],
  ] as const;
  return (
    <section className="settings-section">
      <h3>Features</h3>
      {rows.map(([field, label, description, testId]) => (
        <SettingRow
          key={field}
          testId={testId}
          label={label}
          description={description}
          checked={draft[field]}
          onChange={(v) => setField(field, v)}
        />
      ))}
    </section>
  );
}
