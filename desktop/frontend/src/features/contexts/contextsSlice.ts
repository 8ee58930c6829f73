// The kubeconfig contexts the page knows, the active one with its namespace,
// the connection status, and the state machine of a context switch.

import type { StateCreator } from "zustand/vanilla";
import { fieldSetter, type Setter } from "../../shared/slice";
import type { DiscoveredContext, DiscoveryResult, UnreadableKubeconfig } from "../../ipc/contextsWire";

export type ConnectionStatus = "unknown" | "connected" | "disconnected";

/** A failure shown in place of a list. */
export interface ListError {
  message: string;
}

/** The namespace list's error once the connection check failed; the check's own failure is its cause. */
export const clusterUnreachableMessage = "Cluster is not reachable. Refresh to try again.";

/** A proxy set-up that failed, and for which context. */
export interface ProxySetupFailure {
  contextName: string;
  message: string;
}

/** The context names of the active kubeconfig, or why there are none. */
export type ContextNames = string[] | ListError;

export function isListError(value: ContextNames): value is ListError {
  return !Array.isArray(value);
}

/** What the last context operations leave for the next ones; read by contextSwitching.ts, never drawn. */
export interface ContextSwitchMemory {
  lastSwitchId: number | null;
  lastProxySetupFailed: boolean;
  /** The last switch handed its proxy set-up on. */
  deferredSwitchPending: boolean;
  /** A proxy check of the settings dialog configured the back end's proxy. */
  proxyCheckRan: boolean;
  namespaceSwitchSeq: number;
}

function initialContextsFields() {
  return {
    discoveredContexts: [] as DiscoveredContext[],
    unreadableKubeconfigs: [] as UnreadableKubeconfig[],
    activeDiscoveredContext: null as DiscoveredContext | null,
    isDiscovering: true,
    isDiscoveringWsl: false,
    kubernetesContextNames: [] as ContextNames,
    kubernetesCurrentContextName: "",
    kubernetesCurrentNamespaceName: null as string | null,
    kubernetesNamespacesFetchError: null as ListError | null,
    reFetchKubernetesNamespaces: true,
    reFetchKubernetesContexts: false,
    areKubernetesContextsFetching: false,
    ignoreNextKubeconfigContextChange: false,
    ignoreNextKubeconfigNamespaceChange: false,
    forceNamespaceLoader: true,
    activeContextSwitchId: null as number | null,
    isDeferredProxySetupInFlight: false,
    connectionStatus: "unknown" as ConnectionStatus,
    /** The last proxy set-up's failure, as its alert words it: the cause every view of that context gives. */
    proxySetupFailure: null as ProxySetupFailure | null,
    /** Why the last connection check failed (the raw text), for the status dot's hover. */
    connectionError: null as string | null,
    recheckConnectionId: 0,
    /** Moves each time the session has read a changed kubeconfig; open panels may load again. */
    kubeconfigReloadId: 0,
    proxySetupRequestId: 0,
    contextSwitchMemory: {
      lastSwitchId: null,
      lastProxySetupFailed: false,
      deferredSwitchPending: false,
      proxyCheckRan: false,
      namespaceSwitchSeq: 0,
    } as ContextSwitchMemory,
  };
}

export type ContextsFields = ReturnType<typeof initialContextsFields>;

export interface ContextsActions {
  setReFetchKubernetesNamespaces: Setter<boolean>;
  setReFetchKubernetesContexts: Setter<boolean>;
  setAreKubernetesContextsFetching: Setter<boolean>;
  setIgnoreNextKubeconfigContextChange: Setter<boolean>;
  setIgnoreNextKubeconfigNamespaceChange: Setter<boolean>;
  setForceNamespaceLoader: Setter<boolean>;
  setKubernetesContextNames: Setter<ContextNames>;
  setKubernetesCurrentContextName: Setter<string>;
  setKubernetesCurrentNamespaceName: Setter<string | null>;
  setKubernetesNamespacesFetchError: Setter<ListError | null>;
  setDiscoveredContexts: Setter<DiscoveredContext[]>;
  /** The contexts of a discovery and the files it could not read (a cached answer keeps the last ones). */
  setDiscovery: (result: DiscoveryResult) => void;
  setActiveDiscoveredContext: Setter<DiscoveredContext | null>;
  setIsDiscovering: Setter<boolean>;
  setIsDiscoveringWsl: Setter<boolean>;
  setConnectionStatus: Setter<ConnectionStatus>;
  setConnectionError: Setter<string | null>;
  setProxySetupFailure: Setter<ProxySetupFailure | null>;

  beginContextSwitch: (switchId: number) => void;
  endContextSwitch: (switchId: number) => void;
  handOffContextSwitch: (switchId: number) => void;
  deferNamespaceLoaderToProxySetup: () => void;
  settleDeferredProxySetup: () => void;
  requestConnectionRecheck: () => void;
  announceKubeconfigReload: () => void;
  requestProxySetup: () => void;
  rememberContextSwitch: (patch: Partial<ContextSwitchMemory>) => void;
}

export type ContextsSlice = ContextsFields & ContextsActions;

export const createContextsSlice: StateCreator<ContextsSlice, [], [], ContextsSlice> = (set, get) => {
  const field = fieldSetter<ContextsSlice>(set);
  return {
    ...initialContextsFields(),

    setReFetchKubernetesNamespaces: field("reFetchKubernetesNamespaces"),
    setReFetchKubernetesContexts: field("reFetchKubernetesContexts"),
    setAreKubernetesContextsFetching: field("areKubernetesContextsFetching"),
    setIgnoreNextKubeconfigContextChange: field("ignoreNextKubeconfigContextChange"),
    setIgnoreNextKubeconfigNamespaceChange: field("ignoreNextKubeconfigNamespaceChange"),
    setForceNamespaceLoader: field("forceNamespaceLoader"),
    setKubernetesContextNames: field("kubernetesContextNames"),
    setKubernetesCurrentContextName: field("kubernetesCurrentContextName"),
    setKubernetesCurrentNamespaceName: field("kubernetesCurrentNamespaceName"),
    setKubernetesNamespacesFetchError: field("kubernetesNamespacesFetchError"),
    setDiscoveredContexts: field("discoveredContexts"),
    setDiscovery: (result) =>
      set(
        result.servedFromCache
          ? { discoveredContexts: result.contexts }
          : { discoveredContexts: result.contexts, unreadableKubeconfigs: result.unreadableFiles ?? [] },
      ),
    setActiveDiscoveredContext: field("activeDiscoveredContext"),
    setIsDiscovering: field("isDiscovering"),
    setIsDiscoveringWsl: field("isDiscoveringWsl"),
    setConnectionStatus: field("connectionStatus"),
    rememberContextSwitch: (patch) => set({ contextSwitchMemory: { ...get().contextSwitchMemory, ...patch } }),
    setConnectionError: field("connectionError"),
    setProxySetupFailure: field("proxySetupFailure"),

    beginContextSwitch: (switchId) => {
      const s = get();
      if (s.activeContextSwitchId === switchId && s.forceNamespaceLoader && !s.isDeferredProxySetupInFlight) return;
      set({ activeContextSwitchId: switchId, forceNamespaceLoader: true, isDeferredProxySetupInFlight: false });
    },
    endContextSwitch: (switchId) => {
      if (get().activeContextSwitchId !== switchId) return;
      set({ activeContextSwitchId: null, forceNamespaceLoader: false });
    },
    handOffContextSwitch: (switchId) => {
      if (get().activeContextSwitchId !== switchId) return;
      set({ activeContextSwitchId: null, forceNamespaceLoader: true, isDeferredProxySetupInFlight: true });
    },
    deferNamespaceLoaderToProxySetup: () => {
      const s = get();
      if (s.activeContextSwitchId !== null) return;
      if (s.forceNamespaceLoader && s.isDeferredProxySetupInFlight) return;
      set({ forceNamespaceLoader: true, isDeferredProxySetupInFlight: true });
    },
    settleDeferredProxySetup: () => {
      if (!get().isDeferredProxySetupInFlight) return;
      set({ isDeferredProxySetupInFlight: false, forceNamespaceLoader: false });
    },
    requestConnectionRecheck: () => set({ recheckConnectionId: get().recheckConnectionId + 1 }),
    announceKubeconfigReload: () => set({ kubeconfigReloadId: get().kubeconfigReloadId + 1 }),
    requestProxySetup: () => set({ proxySetupRequestId: get().proxySetupRequestId + 1 }),
  };
};
