// The root view: runs the page's start-up against the back end, shows the
// splash screen, the version gate or the workbench, and keeps the page-wide
// watchers alive for the page's life.

import { lazy, Suspense, useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { bootSplashVersion } from "../../bootstrap/bootSplash";
import { firstFrameAfterShow, markRootMounted, revealMainWindow, shownByBoot } from "../../bootstrap/startupWindow";
import { settingsTakeLoadWarning } from "../../ipc/commands";
import { listenEvent, scopedListener } from "../../ipc/events";
import { appVersion as readAppVersion } from "../../ipc/shell";
import { getAppState, useAppStore } from "../../store/appStore";
import { installActionWheelOpener } from "../chrome/actionWheelOpener";
import { ResizeEdges } from "../chrome/ResizeEdges";
import { installShortcuts } from "../chrome/shortcuts";
import { startPanelStateWriter } from "../workbench/panelStateWriter";
import { useTrayMirror } from "../contexts/connection";
import { createKubeconfigWriteFailureReporter } from "../contexts/kubeconfigEvents";
import { settingsLoadWarningMessage } from "../settings/loadWarning";
import { passesVersionCheck, useVersionCheck } from "../updates/versionCheck";
import { SplashScreen } from "./SplashScreen";
import type { AppDeps } from "./deps";
import { installDragRegions } from "./dragRegions";
// A new terminal can be asked for by its shortcut while the splash screen is up.
import "../terminal/registerPanel";

// The rest of the root: fetched once, shared by its two views and the ready phase, and not
// before the splash screen's first frame has been made, so that compiling it does not hold
// that frame back.
let readyPhase: Promise<typeof import("./readyPhase")> | null = null;
const loadReadyPhase = () => (readyPhase ??= firstFrameAfterShow.then(() => import("./readyPhase")));
const ReadyLayout = lazy(() => loadReadyPhase().then((m) => ({ default: m.ReadyLayout })));
const GatedScreen = lazy(() => loadReadyPhase().then((m) => ({ default: m.GatedScreen })));

export function AppRoot({ deps }: { deps?: AppDeps }) {
  // The window is shown as soon as the splash screen is in the document, before the browser
  // draws it; the settings arrive while it is up. The page's boot script has usually shown it
  // already, with its own splash screen that this one replaces.
  useLayoutEffect(() => {
    performance.mark("mounted");
    markRootMounted();
    if (!shownByBoot()) void revealMainWindow();
  }, []);
  const [loading, setLoading] = useState<boolean | null>(null);
  const [version, setVersion] = useState(bootSplashVersion);
  const versionCheck = useVersionCheck();
  const gone = useRef(false);
  const isGone = useCallback(() => gone.current, []);

  // Mount phase.
  useEffect(() => {
    gone.current = false;
    setLoading(true);
    void (async () => {
      try {
        const v = await readAppVersion();
        if (!gone.current) setVersion(v);
        await getAppState().loadSavedSettings();
      } catch {
        // the store keeps its initial values
      }
      if (gone.current) return;
      performance.mark("settings loaded");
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
    loadReadyPhase().then(
      (m) => {
        if (!gone.current) m.startReadyPhase(deps, isGone);
      },
      (err: unknown) => console.error("Could not load the workbench:", err),
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [appReady]);

  const splash = <SplashScreen version={version} />;
  let screen;
  if (loading !== false || versionCheck.status === null) screen = splash;
  else if (appReady) screen = <ReadyLayout deps={deps} isGone={isGone} />;
  else screen = <GatedScreen deps={deps} check={versionCheck} version={version} />;
  return (
    <>
      <ResizeEdges />
      <Suspense fallback={splash}>{screen}</Suspense>
    </>
  );
}
