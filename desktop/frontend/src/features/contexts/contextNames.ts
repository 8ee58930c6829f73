// Keeps the page's context names, current context and namespace list in step
// with the back end's loaded kubeconfig: the context-names loader, the
// namespace loader with its "__SUPERSEDED__" retries, and the answers to
// kubeconfig changes made behind the page's back.

import {
  discoverKubeconfigs,
  getActiveDiscoveredContext,
  kubernetesWrapperGetContextNames,
  kubernetesWrapperGetCurrentContextName,
  kubernetesWrapperGetCurrentNamespaceName,
  kubernetesWrapperGetNamespaceNames,
  kubernetesWrapperReloadConfig,
} from "../../ipc/commands";
import { errorText } from "../../ipc/errors";
import { listenEvent, scopedListener } from "../../ipc/events";
import { appStore, getAppState } from "../../store/appStore";
import { isContextSwitchActive, requestProxySetupIfNeeded } from "./contextSwitching";
import { contextNeedsProxySetup } from "./proxyPlan";
import type { NamespaceListView } from "./sidebarSlice";

export const noCurrentContextMessage = "No current context found, please set current context.";
export const keptChangingMessage = "The kubeconfig kept changing while loading namespaces. Refresh to try again.";
export const supersededSentinel = "__SUPERSEDED__";
export const supersededRetryLimit = 3;

type SetLoading = (loading: boolean) => void;

async function loadContextNames(setLoading: SetLoading): Promise<void> {
  const start = getAppState();
  if (!isContextSwitchActive()) start.setForceNamespaceLoader(true);
  const previous = start.kubernetesCurrentContextName;
  start.setAreKubernetesContextsFetching(true);

  let namesRead = false;
  let current = "";
  try {
    const names = await kubernetesWrapperGetContextNames();
    namesRead = true;
    if (names.length === 0) {
      const s = getAppState();
      s.setKubernetesContextNames({ message: "No contexts found" });
      s.setReFetchKubernetesContexts(false);
      setLoading(false);
    } else {
      getAppState().setKubernetesContextNames(names);
    }
    try {
      current = (await kubernetesWrapperGetCurrentContextName()) ?? "";
    } catch {
      current = "";
    }
    if (names.length === 0) getAppState().setKubernetesContextNames([]);
    getAppState().setKubernetesCurrentContextName(current);
  } catch {
    // the names stay as they were
  }
  const warningDue = namesRead && current === "";

  const s = getAppState();
  const switching = isContextSwitchActive();
  const active = s.activeDiscoveredContext;
  if (
    current !== "" &&
    previous === "" &&
    active?.name === current &&
    !switching &&
    contextNeedsProxySetup(current, active.source, active.clusterProxyUrl)
  ) {
    s.setKubernetesNamespacesFetchError(null);
    s.deferNamespaceLoaderToProxySetup();
  } else if (!s.isDeferredProxySetupInFlight && (current === "" || previous === "" || current === previous)) {
    s.setKubernetesNamespacesFetchError(null);
    s.setReFetchKubernetesNamespaces(true);
    if (!switching) s.setForceNamespaceLoader(false);
  } else if (!switching) {
    s.deferNamespaceLoaderToProxySetup();
  }

  const end = getAppState();
  end.setReFetchKubernetesContexts(false);
  end.setAreKubernetesContextsFetching(false);
  if (warningDue) end.setAlert({ status: "warning", infinite: true, message: noCurrentContextMessage });
  else if (end.alert?.message === noCurrentContextMessage) end.setAlert(null);
  setLoading(false);
}

/** Runs the names loader whenever `reFetchKubernetesContexts` becomes true. */
export function startContextNamesLoader(setLoading: SetLoading): () => void {
  if (getAppState().reFetchKubernetesContexts) void loadContextNames(setLoading);
  return appStore.subscribe((s, prev) => {
    if (s.reFetchKubernetesContexts && !prev.reFetchKubernetesContexts) void loadContextNames(setLoading);
  });
}

/**
 * Loads the namespace list whenever `reFetchKubernetesNamespaces` is set and
 * neither the names load nor a switch or proxy set-up holds it back.
 */
export function startNamespaceLoader(view: NamespaceListView): () => void {
  let latestLoad = 0;
  let retries = 0;
  let stopped = false;

  const load = async () => {
    const n = ++latestLoad;
    getAppState().setKubernetesNamespacesFetchError(null);
    const latest = () => !stopped && n === latestLoad;
    const fail = (message: string) => {
      retries = 0;
      view.setNamespaces([]);
      getAppState().setKubernetesNamespacesFetchError({ message });
      view.setLoaded(true);
      getAppState().setReFetchKubernetesNamespaces(false);
    };
    try {
      const names = await kubernetesWrapperGetNamespaceNames();
      const current = await kubernetesWrapperGetCurrentNamespaceName();
      if (!latest()) return;
      retries = 0;
      const s = getAppState();
      s.setKubernetesNamespacesFetchError(null);
      view.setNamespaces(names);
      view.setCurrentNamespace(current);
      s.setKubernetesCurrentNamespaceName(current);
      view.setLoaded(true);
      s.setReFetchKubernetesNamespaces(false);
    } catch (err) {
      if (!latest()) return;
      const message = errorText(err);
      if (!message.includes(supersededSentinel)) return fail(message);
      if (retries >= supersededRetryLimit) return fail(keptChangingMessage);
      retries += 1;
      getAppState().setReFetchKubernetesNamespaces(false);
      setTimeout(() => {
        if (!stopped) getAppState().setReFetchKubernetesNamespaces(true);
      }, 0);
    }
  };

  const ready = (s = getAppState()) => s.reFetchKubernetesNamespaces && !s.areKubernetesContextsFetching && !s.forceNamespaceLoader;
  if (ready()) void load();
  const unsubscribe = appStore.subscribe((s, prev) => {
    const moved =
      s.reFetchKubernetesNamespaces !== prev.reFetchKubernetesNamespaces ||
      s.areKubernetesContextsFetching !== prev.areKubernetesContextsFetching ||
      s.forceNamespaceLoader !== prev.forceNamespaceLoader;
    if (moved && ready(s)) void load();
  });
  return () => {
    stopped = true;
    unsubscribe();
  };
}

async function reloadConfigAnswer(): Promise<boolean> {
  try {
    return (await kubernetesWrapperReloadConfig()) === true;
  } catch {
    return false;
  }
}

/** The contexts refresh: reload the kubeconfig and the names. */
export async function reloadKubeconfig(setLoading: SetLoading): Promise<void> {
  getAppState().setKubernetesContextNames([]);
  setLoading(true);
  const answer = await reloadConfigAnswer();
  const requested = requestProxySetupIfNeeded(answer);
  getAppState().setReFetchKubernetesContexts(true);
  if (!requested) getAppState().requestConnectionRecheck();
}

async function onContextChanged(setLoading: SetLoading): Promise<void> {
  setLoading(true);
  const answer = await reloadConfigAnswer();
  try {
    const active = await getActiveDiscoveredContext();
    if (!isContextSwitchActive()) getAppState().setActiveDiscoveredContext(active);
  } catch {
    // the active context stays
  }
  requestProxySetupIfNeeded(answer);
  getAppState().setReFetchKubernetesContexts(true);
}

async function onNamespaceChanged(): Promise<void> {
  const answer = await reloadConfigAnswer();
  requestProxySetupIfNeeded(answer);
  getAppState().setReFetchKubernetesNamespaces(true);
}

async function rediscoverCached(): Promise<void> {
  try {
    const result = await discoverKubeconfigs({ wslMode: "cached" });
    getAppState().setDiscovery(result);
  } catch {
    // the list keeps its content
  }
}

/** The page's answers to `kubeconfig-context-changed` and `kubeconfig-namespace-changed`. */
export function startKubeconfigEventHandlers(setLoading: SetLoading): () => void {
  const stops = [
    scopedListener(() =>
      listenEvent("kubeconfig-context-changed", () => {
        if (getAppState().ignoreNextKubeconfigContextChange) return;
        void rediscoverCached();
        void onContextChanged(setLoading);
      }),
    ),
    scopedListener(() =>
      listenEvent("kubeconfig-namespace-changed", () => {
        if (getAppState().ignoreNextKubeconfigNamespaceChange) return;
        void onNamespaceChanged();
      }),
    ),
  ];
  return () => stops.forEach((stop) => stop());
}
