// The store observers behind the two sidebars: the context-names and namespace
// loaders, the kubeconfig event handlers and the proxy set-up driver. Mounted
// once beside the sidebars for the page's life, collapsed or not.

import { useEffect } from "react";
import { appStore, getAppState } from "../../store/appStore";
import { clusterUnreachableMessage } from "./contextsSlice";
import { startContextNamesLoader, startKubeconfigEventHandlers, startNamespaceLoader } from "./contextNames";
import { startProxySetupDriver } from "./proxySetupDriver";
import { loadFailurePointer } from "./sessionBootstrap";

function activeKey(): string | null {
  const a = getAppState().activeDiscoveredContext;
  return a ? `${a.name}|${JSON.stringify(a.source)}` : null;
}

/** The namespace list's own rules: emptied on a move to another context and when the cluster is lost. */
function startNamespaceListRules(): () => void {
  let lastKey = activeKey();
  return appStore.subscribe((s, prev) => {
    const key = activeKey();
    if (key !== lastKey) {
      const moved = lastKey !== null && key !== null;
      lastKey = key;
      if (moved) {
        getAppState().namespaceListView.setNamespaces([]);
        getAppState().namespaceListView.setLoaded(false);
      }
    }
    if (s.connectionStatus === "disconnected" && prev.connectionStatus !== "disconnected") {
      getAppState().namespaceListView.setNamespaces([]);
      if (getAppState().kubernetesNamespacesFetchError === null) {
        getAppState().setKubernetesNamespacesFetchError({ message: clusterUnreachableMessage });
      }
    }
  });
}

/** A load alert points at the broken file's entry in the contexts list once the list shows it. */
function startLoadAlertPointer(): () => void {
  return appStore.subscribe((s) => {
    if (s.alert?.status !== "error") return;
    const pointer = loadFailurePointer(s.alert.message, s.unreadableKubeconfigs);
    if (pointer !== null) s.setAlert({ ...s.alert, message: pointer });
  });
}

export function SidebarObservers() {
  useEffect(() => {
    const { setContextsLoading, namespaceListView } = getAppState();
    const stops = [
      startNamespaceListRules(),
      startLoadAlertPointer(),
      startContextNamesLoader(setContextsLoading),
      startKubeconfigEventHandlers(setContextsLoading),
      startNamespaceLoader(namespaceListView),
      startProxySetupDriver(),
    ];
    return () => stops.forEach((stop) => stop());
  }, []);
  return null;
}
