// The root view: runs the page's start-up against the back end, shows the
// splash screen, the version gate or the workbench, and keeps the page-wide
// watchers alive for the page's life.

import { useEffect, useRef, useState } from "react";
import { mainWindowRestoreMaximized, settingsTakeLoadWarning } from "../../ipc/commands";
import { listenEvent, scopedListener } from "../../ipc/events";
import { appVersion as readAppVersion, windowShow } from "../../ipc/shell";
import { uiConstants } from "../../shared/uiConstants";
import { getAppState, useAppStore } from "../../store/appStore";
import { ActionWheel, installActionWheelOpener } from "../chrome/ActionWheel";
import { ResizeEdges } from "../chrome/ResizeEdges";
import { installShortcuts } from "../chrome/shortcuts";
import { GuidedTour } from "../documents/GuidedTour";
import { startPanelStateWriter } from "../workbench/panelStateWriter";
import "./registerPanels";
import { useConnectionWatch, usePeriodicRecheck, useTrayMirror } from "../contexts/connection";
import { createKubeconfigWriteFailureReporter } from "../contexts/kubeconfigEvents";
import { createRediscovery, runSessionBootstrap } from "../contexts/sessionBootstrap";
import { settingsLoadWarningMessage } from "../settings/loadWarning";
import { SettingsDialog } from "../settingsDialog/SettingsDialog";
import { refreshShellVersions } from "../settings/shellVersions";
import { TrustDialogs } from "../trust/TrustDialogs";
import { FeedbackDialog } from "../updates/FeedbackDialog";
import { VersionGate } from "../updates/VersionGate";
import { passesVersionCheck, useVersionCheck } from "../updates/versionCheck";
import { AlertBanner } from "./AlertBanner";
import { MainRow } from "./MainRow";
import { SplashScreen } from "./SplashScreen";
import { StatusBar } from "./StatusBar";
import { TopBar } from "./TopBar";
import { defaultDeps, type AppDeps } from "./deps";
import { installDragRegions } from "./dragRegions";
import { runFirstRunPanelsAndTerminal } from "./firstRun";

async function revealMainWindow(): Promise<void> {
  try {
    await mainWindowRestoreMaximized();
  } catch (err) {
    console.warn("Could not restore the main window's maximized state", err);
  }
  await windowShow();
}

function ReadyLayout({ deps }: { deps: AppDeps }) {
  const mainHeight = `calc(100vh - ${uiConstants.topMenuHeight + uiConstants.statusBarHeight}px)`;
  return (
    <div className="app-ready" data-testid="app-ready">
      <TopBar deps={deps} />
      <MainRow height={mainHeight} />
      <StatusBar />
      <AlertBanner />
      <GuidedTour />
      <ActionWheel />
      <SettingsDialog />
      <FeedbackDialog />
      <TrustDialogs />
    </div>
  );
}

export function AppRoot({ deps = defaultDeps }: { deps?: AppDeps }) {
  const [loading, setLoading] = useState<boolean | null>(null);
  const [version, setVersion] = useState("");
  const versionCheck = useVersionCheck();
  const gone = useRef(false);
  const isGone = () => gone.current;

  // Mount phase.
  useEffect(() => {
    gone.current = false;
    setLoading(true);
    // The window shows the splash screen at once; the settings arrive while it is up.
    void revealMainWindow().catch((err: unknown) => console.error("Could not show the main window:", err));
    void (async () => {
      try {
        const v = await readAppVersion();
        if (!gone.current) setVersion(v);
        await getAppState().loadSavedSettings();
      } catch {
        // the store keeps its initial values
      }
      if (gone.current) return;
      setLoading(false);
    })();

    const onKubeconfigWriteFailed = createKubeconfigWriteFailureReporter();
    const stops = [
      scopedListener(() =>
        listenEvent("kubectl-edit-watcher-failed", (payload) =>
          getAppState().setAlert({
            status: "error",
            infinite: true,
            message: `kubectl edit watcher failed to start: ${payload}`,
          }),
        ),
      ),
      scopedListener(() =>
        listenEvent("kubeconfig-watcher-failed", (payload) =>
          getAppState().setAlert({
            status: "error",
            infinite: true,
            message: `kubeconfig watcher failed to start: ${payload}`,
          }),
        ),
      ),
      scopedListener(() => listenEvent("kubeconfig-write-failed", () => onKubeconfigWriteFailed())),
    ];

    settingsTakeLoadWarning().then(
      (warning) => {
        if (warning && !gone.current) {
          getAppState().setAlert({ status: "warning", infinite: true, message: settingsLoadWarningMessage(warning) });
        }
      },
      () => undefined,
    );

    const suppressContextMenu = (e: MouseEvent) => e.preventDefault();
    document.addEventListener("contextmenu", suppressContextMenu);
    const stopDragRegions = installDragRegions(document);
    const stopWheel = installActionWheelOpener();
    const stopPanelState = startPanelStateWriter();

    return () => {
      gone.current = true;
      stops.forEach((stop) => stop());
      document.removeEventListener("contextmenu", suppressContextMenu);
      stopDragRegions();
      stopWheel();
      stopPanelState();
    };
  }, []);

  const shortcutsOn = useAppStore((s) => s.enableKeyboardShortcuts);
  useEffect(() => (shortcutsOn ? installShortcuts() : undefined), [shortcutsOn]);

  useTrayMirror();

  // Once true it stays true: loading never restarts and an allowing answer is never replaced.
  const appReady = loading === false && passesVersionCheck(versionCheck.status);

  // Ready phase.
  const readyStarted = useRef(false);
  useEffect(() => {
    if (!appReady || readyStarted.current) return;
    readyStarted.current = true;
    void runSessionBootstrap(isGone);
    void runFirstRunPanelsAndTerminal(deps, isGone);
    void deps.runUpdateCheckAtStart(isGone);
    void refreshShellVersions(isGone);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [appReady]);

  useEffect(() => {
    if (!appReady) return;
    const rediscovery = createRediscovery(isGone);
    const stop = scopedListener(() => listenEvent("kubeconfig-changed", () => rediscovery.onChanged()));
    return () => {
      stop();
      rediscovery.dispose();
    };
  }, [appReady]);

  useConnectionWatch(appReady, deps);
  usePeriodicRecheck(appReady);

  let screen;
  if (loading !== false || versionCheck.status === null) screen = <SplashScreen version={version} />;
  else if (appReady) screen = <ReadyLayout deps={deps} />;
  else
    screen = (
      <div className="app-gated">
        <TopBar withMenus={false} deps={deps} />
        <VersionGate check={versionCheck} appVersion={version} />
      </div>
    );
  return (
    <>
      <ResizeEdges />
      {screen}
    </>
  );
}
