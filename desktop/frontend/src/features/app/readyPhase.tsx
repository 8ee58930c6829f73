// What the root needs once start-up has passed: the ready layout with its
// watchers, the version gate's screen, and the chains of the ready phase. It is
// a chunk of its own, loaded while the splash screen is up, so that the first
// screen waits only for the root's own code.

import { useEffect } from "react";
import { listenEvent, scopedListener } from "../../ipc/events";
import { uiConstants } from "../../shared/uiConstants";
import { ActionWheel } from "../chrome/ActionWheel";
import { useConnectionWatch, usePeriodicRecheck } from "../contexts/connection";
import { createRediscovery, runSessionBootstrap } from "../contexts/sessionBootstrap";
import { GuidedTour } from "../documents/GuidedTour";
import { refreshShellVersions } from "../settings/shellVersions";
import { SettingsDialog } from "../settingsDialog/SettingsDialog";
import { TrustDialogs } from "../trust/TrustDialogs";
import { FeedbackDialog } from "../updates/FeedbackDialog";
import { VersionGate } from "../updates/VersionGate";
import type { VersionCheckState } from "../updates/versionCheck";
import { AlertBanner } from "./AlertBanner";
import { MainRow } from "./MainRow";
import { StatusBar } from "./StatusBar";
import { TopBar } from "./TopBar";
import { defaultDeps, type AppDeps } from "./deps";
import { runFirstRunPanelsAndTerminal } from "./firstRun";
import "./registerPanels";

/** The ready phase's chains, started together; nothing waits across them. */
export function startReadyPhase(deps: AppDeps | undefined, isGone: () => boolean): void {
  const d = deps ?? defaultDeps;
  void runSessionBootstrap(isGone);
  void runFirstRunPanelsAndTerminal(d, isGone);
  void d.runUpdateCheckAtStart(isGone);
  void refreshShellVersions(isGone);
}

/** The page-wide watchers of the ready phase; they live as long as the layout. */
function useReadyWatchers(deps: AppDeps, isGone: () => boolean): void {
  useEffect(() => {
    const rediscovery = createRediscovery(isGone);
    const stop = scopedListener(() => listenEvent("kubeconfig-changed", () => rediscovery.onChanged()));
    return () => {
      stop();
      rediscovery.dispose();
    };
  }, [isGone]);
  useConnectionWatch(true, deps);
  usePeriodicRecheck(true);
}

export function ReadyLayout({ deps, isGone }: { deps?: AppDeps; isGone: () => boolean }) {
  const d = deps ?? defaultDeps;
  useReadyWatchers(d, isGone);
  useEffect(() => {
    performance.mark("ready layout mounted");
  }, []);
  const mainHeight = `calc(100vh - ${uiConstants.topMenuHeight + uiConstants.statusBarHeight}px)`;
  return (
    <div className="app-ready" data-testid="app-ready">
      <TopBar deps={d} />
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

/** The screen of a start-up check that did not let the page in. */
export function GatedScreen({ deps, check, version }: { deps?: AppDeps; check: VersionCheckState; version: string }) {
  return (
    <div className="app-gated">
      <TopBar withMenus={false} deps={deps ?? defaultDeps} />
      <VersionGate check={check} appVersion={version} />
    </div>
  );
}
