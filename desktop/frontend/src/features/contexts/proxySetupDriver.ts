// The proxy set-up driver: sets up the active context's proxy whenever the
// current context, the saved per-context settings or the proxy secrets change,
// when asked to, and after a switch that handed its SSH tunnel on. Only the
// latest run acts; nothing runs while a switch applies its own plan.

import { errorText } from "../../ipc/errors";
import { appStore, getAppState, type AppState } from "../../store/appStore";
import { isContextSwitchActive, markProxySetupFailed, runProxySetup, takeDeferredSwitchPending } from "./contextSwitching";
import { contextNeedsProxySetup } from "./proxyPlan";

const watched = [
  "kubernetesCurrentContextName",
  "savableKubernetesContextsSettings",
  "areDeferredSettingsLoaded",
  "proxySetupRequestId",
] as const satisfies readonly (keyof AppState)[];

export function startProxySetupDriver(): () => void {
  let latestRun = 0;
  let stopped = false;

  const run = () => {
    const seq = ++latestRun;
    if (isContextSwitchActive()) return;
    const s = getAppState();
    const name = s.kubernetesCurrentContextName;
    if (name === "") {
      s.settleDeferredProxySetup();
      return;
    }
    if (!s.areDeferredSettingsLoaded) {
      const active = s.activeDiscoveredContext;
      if (active && active.name === name && contextNeedsProxySetup(name, active.source, active.clusterProxyUrl)) {
        s.deferNamespaceLoaderToProxySetup();
      } else {
        s.settleDeferredProxySetup();
        s.setForceNamespaceLoader(false);
        s.setReFetchKubernetesNamespaces(true);
      }
      return;
    }
    const stillWanted = () =>
      !stopped && seq === latestRun && !isContextSwitchActive() && getAppState().kubernetesCurrentContextName === name;
    const settle = () => {
      if (!stillWanted()) return;
      getAppState().settleDeferredProxySetup();
      getAppState().setReFetchKubernetesNamespaces(false);
      setTimeout(() => {
        if (stillWanted()) getAppState().setReFetchKubernetesNamespaces(true);
      }, 0);
    };
    runProxySetup(name, stillWanted).then(
      () => {
        if (!stillWanted()) return;
        getAppState().requestConnectionRecheck();
        settle();
      },
      (err: unknown) => {
        if (!stillWanted()) return;
        const message = `Proxy setup error: ${errorText(err)}`;
        markProxySetupFailed(name, message);
        getAppState().setAlert({ status: "error", message });
        getAppState().requestConnectionRecheck();
        settle();
      },
    );
  };

  const unsubscribe = appStore.subscribe((s, prev) => {
    let due = watched.some((key) => s[key] !== prev[key]);
    if (s.activeContextSwitchId === null && prev.activeContextSwitchId !== null && takeDeferredSwitchPending()) due = true;
    if (due) run();
  });
  run();
  return () => {
    stopped = true;
    unsubscribe();
  };
}
