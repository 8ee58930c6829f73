import type { SettingsLoadWarning } from "../../ipc/settingsWire";

export function settingsLoadWarningMessage(w: SettingsLoadWarning): string {
  const what = w.resetAll
    ? "All settings were reset to their defaults."
    : `These settings were reset to their defaults: ${w.resetFields.join(", ")}.`;
  const backup = w.backupPath === null ? "A copy of the original could not be saved." : `The original was saved to ${w.backupPath}.`;
  return `Some saved settings could not be read. ${what} ${backup}`;
}
