import { appRequestQuit } from "../../ipc/commands";
import { errorText } from "../../ipc/errors";
import { fsExists, fsMkdir, openPath, processExit, resolveDirectory } from "../../ipc/shell";
import { getAppState } from "../../store/appStore";
import type { AppDeps } from "./deps";

export type AppMenuAction =
  "settings" | "exit" | "updates" | "feedback" | "report-issue" | "logs" | "guide" | "changelog" | "known-issues" | "licenses";

export async function openLogsFolder(): Promise<void> {
  try {
    const dir = await resolveDirectory("AppLog");
    if (!(await fsExists(dir))) await fsMkdir(dir, true);
    await openPath(dir);
  } catch (err) {
    getAppState().setAlert({ status: "error", message: `Could not open the logs folder: ${errorText(err)}` });
  }
}

export async function requestQuit(): Promise<void> {
  try {
    await appRequestQuit();
  } catch {
    await processExit(0).catch(() => undefined);
  }
}

async function openDocument(open: () => Promise<void>, subject: string): Promise<void> {
  try {
    await open();
  } catch (err) {
    getAppState().setAlert({ status: "error", message: `Could not open ${subject}: ${errorText(err)}` });
  }
}

export function runAppMenuAction(action: AppMenuAction, deps: AppDeps, onUpdateCheckRunning: (running: boolean) => void): Promise<void> {
  const s = getAppState();
  switch (action) {
    case "settings":
      s.setSettingsOpenSection({ type: "general" });
      return Promise.resolve();
    case "exit":
      return requestQuit();
    case "updates":
      return deps.checkForUpdatesFromMenu(onUpdateCheckRunning);
    case "feedback":
      s.setFeedbackModalType("feedback");
      return Promise.resolve();
    case "report-issue":
      s.setFeedbackModalType("bug");
      return Promise.resolve();
    case "logs":
      return openLogsFolder();
    case "guide":
      return openDocument(deps.openGuidePanel, "the guide");
    case "changelog":
      return openDocument(deps.openWhatsNewPanel, "what's new");
    case "known-issues":
      return openDocument(deps.openKnownIssuesPanel, "known issues");
    case "licenses":
      return openDocument(deps.openNoticesPanel, "licenses");
  }
}
