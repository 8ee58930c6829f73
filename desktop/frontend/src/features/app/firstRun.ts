import { settingsGet, settingsUpdateStartupMetadata } from "../../ipc/commands";
import { appVersion } from "../../ipc/shell";
import { getAppState } from "../../store/appStore";
import type { AppSettings, StartupMetadataUpdate } from "../../ipc/settingsWire";
import type { AppDeps } from "./deps";

/**
 * Opens the first-run panels that are due and, when the workbench is still
 * empty afterwards, the first terminal with the default shell profile.
 */
export async function runFirstRunPanelsAndTerminal(deps: AppDeps, isGone: () => boolean): Promise<void> {
  let settings: AppSettings | null = null;
  try {
    const version = await appVersion();
    settings = await settingsGet();
    if (isGone()) return;
    const due = {
      guide: settings.hasSeenGuide !== true,
      whatsNew: settings.lastSeenWhatsNewVersion !== version,
      knownIssues: settings.hasSeenKnownIssues !== true,
    };
    if (due.guide) await deps.openGuidePanel();
    if (isGone()) return;
    if (due.whatsNew) await deps.openWhatsNewPanel();
    if (isGone()) return;
    if (due.knownIssues) await deps.openKnownIssuesPanel();
    if (isGone()) return;
    if (due.guide || due.whatsNew || due.knownIssues) {
      const update: StartupMetadataUpdate = {};
      if (due.guide) update.hasSeenGuide = true;
      if (due.whatsNew) update.lastSeenWhatsNewVersion = version;
      if (due.knownIssues) update.hasSeenKnownIssues = true;
      await settingsUpdateStartupMetadata({ update });
    }
  } catch {
    // nothing is marked seen; the panels are due again at the next start
  }
  if (isGone() || getAppState().panels.length > 0) return;
  const defaultShellId = settings?.defaultShellId;
  const profile = settings?.shellProfiles?.find((p) => p.id === defaultShellId) ?? null;
  try {
    const panel = await deps.createTerminalPanel(profile);
    if (isGone()) return;
    getAppState().setPanels([panel]);
    getAppState().pushPanelToCell(panel.id, 0);
  } catch {
    if (!isGone()) getAppState().setAlert({ status: "error", message: "Failed to start shell" });
  }
}
