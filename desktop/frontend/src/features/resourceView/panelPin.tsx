// A panel's cluster pin: which context, namespace and kubeconfig source a panel
// reads, following the current context unless the user pinned one, and what a
// panel shows when there is no context at all.

import { useEffect, useRef, useState } from "react";
import { listenEvent, scopedListener } from "../../ipc/events";
import type { KubeconfigSourceRef } from "../../ipc/wire";
import { sameSource } from "../../shared/kubeconfigSource";
import { useAppStore } from "../../store/appStore";

export interface PanelPin {
  context: string | null;
  namespace: string | null;
  source: KubeconfigSourceRef | null;
}

function sourcesEqual(a: KubeconfigSourceRef | null, b: KubeconfigSourceRef | null): boolean {
  if (a === null || b === null) return a === b;
  return sameSource(a, b);
}

/** The kubeconfig source of the current context, remembered across a switch in flight. */
export function useTrackedSource(): KubeconfigSourceRef | null {
  const current = useAppStore((s) => s.kubernetesCurrentContextName);
  const active = useAppStore((s) => s.activeDiscoveredContext);
  const switching = useAppStore((s) => typeof s.activeContextSwitchId === "number");
  const remembered = useRef<{ context: string; source: KubeconfigSourceRef } | null>(null);
  if (!switching && active && active.name === current) {
    remembered.current = { context: current, source: active.source };
    return active.source;
  }
  return remembered.current && remembered.current.context === current ? remembered.current.source : null;
}

/** Pinning and the refresh key of a panel that follows the current context unless pinned. */
export function usePanelPin(initial: PanelPin | null = null) {
  const currentContext = useAppStore((s) => s.kubernetesCurrentContextName);
  const currentNamespace = useAppStore((s) => s.kubernetesCurrentNamespaceName);
  const tracked = useTrackedSource();
  const [pin, setPin] = useState<PanelPin | null>(initial);
  const activeServer = useAppStore((s) => s.activeDiscoveredContext?.clusterServer ?? null);
  const pinnedServer = useAppStore((s) => {
    if (!pin) return null;
    const found = s.discoveredContexts.find((c) => c.name === pin.context && (!pin.source || sameSource(c.source, pin.source)));
    return found?.clusterServer ?? null;
  });
  const context = pin ? pin.context : currentContext;
  const setupFailure = useAppStore((s) =>
    s.proxySetupFailure && s.proxySetupFailure.contextName === context ? s.proxySetupFailure.message : null,
  );
  const [refreshKey, setRefreshKey] = useState(0);
  const pinned = useRef(pin !== null);
  pinned.current = pin !== null;

  useEffect(
    () =>
      scopedListener(() =>
        listenEvent("kubeconfig-context-changed", () => {
          if (!pinned.current) setRefreshKey((k) => k + 1);
        }),
      ),
    [],
  );

  const toggle = () => {
    if (!pin) {
      setPin({ context: currentContext, namespace: currentNamespace, source: tracked });
      return;
    }
    if (pin.context !== currentContext || !sourcesEqual(pin.source, tracked)) setRefreshKey((k) => k + 1);
    setPin(null);
  };

  return {
    pin,
    isPinned: pin !== null,
    toggle,
    refreshKey,
    context,
    namespace: pin ? pin.namespace : currentNamespace,
    source: pin ? pin.source : tracked,
    /** The cluster address of the panel's context, for error sentences. */
    server: pin ? pinnedServer : activeServer,
    /** The failed proxy set-up of the panel's context, the cause of its connection failures. */
    setupFailure,
  };
}

/**
 * After the session has read a changed kubeconfig: `reload` runs when the panel's last request
 * failed or its cluster's address is no longer the one it had at the previous change, so no
 * panel keeps showing a failure, or data, of a server the kubeconfig no longer names.
 */
export function useReloadAfterKubeconfigChange(failed: boolean, server: string | null, reload: () => void): void {
  const reloadId = useAppStore((s) => s.kubeconfigReloadId);
  const seen = useRef({ reloadId, server });
  const latest = useRef({ failed, reload });
  latest.current = { failed, reload };
  useEffect(() => {
    if (reloadId === seen.current.reloadId) return;
    const moved = server !== seen.current.server;
    seen.current = { reloadId, server };
    if (latest.current.failed || moved) latest.current.reload();
  }, [reloadId, server]);
}

export function NoCluster({ subject }: { subject: string }) {
  return (
    <div className="no-cluster">
      <div className="no-cluster-title">No cluster connected</div>
      <div className="no-cluster-text">
        {subject} needs an active context. Add a kubeconfig at <span className="mono">~/.kube/config</span> or import one from Settings.
      </div>
    </div>
  );
}
