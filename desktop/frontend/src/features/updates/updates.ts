// Update checks: the one at start, which shows only an offered update, and the
// Help menu's, which also reports that none is available or that the check
// failed; an offered update installs and restarts on a click of its alert.

import { updaterCheck, updaterInstall } from "../../ipc/commands";
import { errorText } from "../../ipc/errors";
import { serviceFailureSentence } from "../../shared/failureText";
import { getAppState } from "../../store/appStore";

function offerUpdate(version: string): void {
  getAppState().setAlert({
    status: "info",
    infinite: true,
    message: `Update v${version} available. Click to install and restart.`,
    onClick: () => {
      updaterInstall().catch((err: unknown) =>
        getAppState().setAlert({ status: "error", message: `Update install failed: ${errorText(err)}` }),
      );
    },
  });
}

/** The update check when the page becomes ready: only an offered update shows. */
export async function runUpdateCheckAtStart(isGone: () => boolean): Promise<void> {
  try {
    const version = await updaterCheck();
    if (version !== null && !isGone()) offerUpdate(version);
  } catch {
    // nothing is shown for a failed check at start
  }
}

/** The Help menu's check; a request while one runs is ignored. */
export async function checkForUpdatesFromMenu(onRunning: (running: boolean) => void): Promise<void> {
  if (getAppState().isCheckingForUpdatesFromMenu) return;
  getAppState().setIsCheckingForUpdatesFromMenu(true);
  onRunning(true);
  getAppState().setAlert({ status: "info", infinite: true, message: "Checking for updates..." });
  try {
    const version = await updaterCheck();
    if (version !== null) offerUpdate(version);
    else getAppState().setAlert({ status: "info", message: "You are on the latest version." });
  } catch (err) {
    console.error("Update check failed:", err);
    getAppState().setAlert({
      status: "error",
      message: `Update check failed: ${serviceFailureSentence(errorText(err), "the update server")}`,
    });
  } finally {
    getAppState().setIsCheckingForUpdatesFromMenu(false);
    onRunning(false);
  }
}
