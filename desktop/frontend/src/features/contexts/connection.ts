// The connection status of the active context: a check whenever the context
// changes or a re-check is asked for, a periodic re-check, and the tray's
// mirror of the status.

import { useEffect, useRef } from "react";
import { kubernetesWrapperCheckConnectivity, traySetActiveContext } from "../../ipc/commands";
import { toErrorInfo } from "../../ipc/errors";
import { windowIsMinimized, windowIsVisible } from "../../ipc/shell";
import { appStore, getAppState, useAppStore, type AppState } from "../../store/appStore";
import type { KubeconfigSource } from "../../ipc/wire";

/** What the connection watch asks of the context switching and trust modules. */
export interface ConnectionDeps {
  confirmExecCredential: (source: KubeconfigSource, contextName: string) => Promise<boolean>;
  contextNeedsProxySetup: (contextName: string, source: KubeconfigSource, proxyUrl?: string | null) => boolean;
}

export const periodicRecheckMs = 30_000;

const isSwitchRunning = (s: AppState) => s.activeContextSwitchId !== null || s.isDeferredProxySetupInFlight;

function isTimeout(err: unknown): boolean {
  return toErrorInfo(err).code === "timeout";
}

export function useConnectionWatch(appReady: boolean, deps: ConnectionDeps): void {
  const activeContext = useAppStore((s) => s.activeDiscoveredContext);
  const recheckId = useAppStore((s) => s.recheckConnectionId);
  const switchRunning = useAppStore(isSwitchRunning);
  const lastRecheckId = useRef(getAppState().recheckConnectionId);
  const lastKey = useRef<string | null>(null);
  const generation = useRef(0);

  useEffect(() => {
    if (!appReady) return;
    // A switch (and the trust it may ask for) is not a connection yet: connecting.
    if (switchRunning) return getAppState().setConnectionStatus("unknown");
    const isRecheck = recheckId !== lastRecheckId.current;
    lastRecheckId.current = recheckId;
    const ctx = activeContext;
    const key = ctx ? `${ctx.name}|${JSON.stringify(ctx.source)}` : null;
    if (key !== null && key === lastKey.current && !isRecheck) return;
    lastKey.current = key;
    const gen = ++generation.current;
    const current = () => gen === generation.current;
    const store = getAppState();
    store.setConnectionStatus("unknown");
    if (!ctx) return;
    if (!isRecheck && deps.contextNeedsProxySetup(ctx.name, ctx.source, ctx.clusterProxyUrl)) return;

    void (async () => {
      try {
        const trusted = await deps.confirmExecCredential(ctx.source, ctx.name);
        if (!current()) return;
        if (!trusted) {
          getAppState().setConnectionStatus("unknown");
          return;
        }
        if (ctx.authType.type === "execBased") getAppState().setReFetchKubernetesNamespaces(true);
        try {
          await kubernetesWrapperCheckConnectivity({ contextName: ctx.name });
        } catch (err) {
          if (!isTimeout(err) || !current()) throw err;
          await kubernetesWrapperCheckConnectivity({ contextName: ctx.name });
        }
        if (current()) {
          getAppState().setConnectionError(null);
          getAppState().setConnectionStatus("connected");
        }
      } catch (err) {
        if (current()) {
          getAppState().setConnectionError(toErrorInfo(err).message);
          getAppState().setConnectionStatus("disconnected");
        }
      }
    })();
  }, [appReady, activeContext, recheckId, switchRunning, deps]);
}

async function windowIsShown(): Promise<boolean> {
  try {
    const [visible, minimized] = await Promise.all([windowIsVisible(), windowIsMinimized()]);
    return visible && !minimized;
  } catch {
    return true;
  }
}

export function usePeriodicRecheck(appReady: boolean): void {
  const inFlight = useRef(false);
  const fetchError = useAppStore((s) => s.kubernetesNamespacesFetchError);

  const recheck = useRef(async (periodic: boolean) => {
    if (inFlight.current) return;
    const start = getAppState();
    const ctx = start.activeDiscoveredContext;
    if (!ctx) return;
    if (periodic && ctx.authType.type === "execBased") return;
    if (document.hidden || isSwitchRunning(start) || start.connectionStatus === "unknown") return;
    inFlight.current = true;
    let unsubscribe = () => {};
    try {
      if (!(await windowIsShown())) return;
      let stale = false;
      unsubscribe = appStore.subscribe((s, prev) => {
        if (
          s.connectionStatus !== prev.connectionStatus ||
          s.activeDiscoveredContext !== prev.activeDiscoveredContext ||
          s.activeContextSwitchId !== prev.activeContextSwitchId
        ) {
          stale = true;
        }
      });
      const wasConnected = getAppState().connectionStatus === "connected";
      let ok: boolean;
      let failure: string | null = null;
      try {
        try {
          ok = await kubernetesWrapperCheckConnectivity({ contextName: ctx.name });
        } catch (err) {
          if (!(isTimeout(err) && periodic && wasConnected && !stale)) throw err;
          ok = await kubernetesWrapperCheckConnectivity({ contextName: ctx.name });
        }
      } catch (err) {
        ok = false;
        failure = toErrorInfo(err).message;
      }
      const now = getAppState();
      if (stale || now.activeDiscoveredContext !== ctx || isSwitchRunning(now) || now.connectionStatus === "unknown") {
        return;
      }
      const next = ok === true ? "connected" : "disconnected";
      now.setConnectionError(ok === true ? null : failure);
      if (next !== now.connectionStatus) {
        now.setConnectionStatus(next);
        if (next === "connected") now.setReFetchKubernetesNamespaces(true);
      }
    } finally {
      unsubscribe();
      inFlight.current = false;
    }
  });

  useEffect(() => {
    if (!appReady) return;
    const timer = setInterval(() => void recheck.current(true), periodicRecheckMs);
    return () => clearInterval(timer);
  }, [appReady]);

  const lastFetchError = useRef(fetchError);
  useEffect(() => {
    const changed = fetchError !== lastFetchError.current;
    lastFetchError.current = fetchError;
    if (!appReady || !changed || fetchError === null) return;
    if (getAppState().connectionStatus === "connected") void recheck.current(false);
  }, [appReady, fetchError]);
}

export function useTrayMirror(): void {
  const ctx = useAppStore((s) => s.activeDiscoveredContext);
  const namespace = useAppStore((s) => s.kubernetesCurrentNamespaceName);
  const status = useAppStore((s) => s.connectionStatus);
  useEffect(() => {
    traySetActiveContext({
      contextName: ctx?.name ?? null,
      namespaceName: namespace ?? null,
      connected: status === "connected",
    }).catch(() => undefined);
  }, [ctx, namespace, status]);
}
