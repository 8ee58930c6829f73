import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appStore, getAppState } from "../../store/appStore";
import { MockBridge, type MockHandlers } from "../../testing/mockBridge";
import { discoveredContext } from "../../testing/scenarios";
import {
  keptChangingMessage,
  noCurrentContextMessage,
  reloadKubeconfig,
  startContextNamesLoader,
  startKubeconfigEventHandlers,
  startNamespaceLoader,
} from "./contextNames";
import { switchNamespace } from "./contextSwitching";

let bridge: MockBridge;
const stops: (() => void)[] = [];
const flush = () => vi.advanceTimersByTimeAsync(0);

function backend(handlers: MockHandlers): void {
  bridge = new MockBridge({
    kubernetes_wrapper_get_context_names: () => ["dev", "prod"],
    kubernetes_wrapper_get_current_context_name: () => "dev",
    kubernetes_wrapper_get_namespace_names: () => ["default", "team-a"],
    kubernetes_wrapper_get_current_namespace_name: () => "team-a",
    kubernetes_wrapper_reload_config: () => false,
    kubernetes_wrapper_set_current_namespace: () => null,
    get_active_discovered_context: () => discoveredContext("dev"),
    discover_kubeconfigs: () => ({ contexts: [discoveredContext("dev")], wslProbeStarted: false, servedFromCache: false }),
    ...handlers,
  }).install();
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  stops.splice(0).forEach((stop) => stop());
  vi.useRealTimers();
});

/** The namespace loader with the list free to load. */
function namespaceLoaderReady() {
  stops.push(startNamespaceLoader(getAppState().namespaceListView));
  appStore.setState({ forceNamespaceLoader: false, areKubernetesContextsFetching: false, reFetchKubernetesNamespaces: true });
}

describe("namespace list", () => {
  it.each([
    { superseded: 3, list: ["default", "team-a"], error: null },
    { superseded: 4, list: [], error: { message: keptChangingMessage } },
  ])("$superseded superseded answers in a row", async ({ superseded, list, error }) => {
    let failures = superseded;
    backend({
      kubernetes_wrapper_get_namespace_names: () => (failures-- > 0 ? Promise.reject("__SUPERSEDED__") : ["default", "team-a"]),
    });
    appStore.setState({ reFetchKubernetesNamespaces: false });
    namespaceLoaderReady();
    await vi.runAllTimersAsync();
    expect(bridge.callsOf("kubernetes_wrapper_get_namespace_names")).toHaveLength(4);
    expect(getAppState().sidebarNamespaces).toEqual(list);
    expect(getAppState().sidebarNamespacesLoaded).toBe(true);
    expect(getAppState().kubernetesNamespacesFetchError).toEqual(error);
    expect(getAppState().reFetchKubernetesNamespaces).toBe(false);
  });

  it("another failure shows its message; a success stores the list and the current namespace", async () => {
    let up = false;
    backend({ kubernetes_wrapper_get_namespace_names: () => (up ? ["default"] : Promise.reject("Kubernetes cluster is unreachable")) });
    namespaceLoaderReady();
    await flush();
    expect(getAppState().kubernetesNamespacesFetchError).toEqual({ message: "Kubernetes cluster is unreachable" });
    up = true;
    getAppState().setReFetchKubernetesNamespaces(true);
    await flush();
    expect(getAppState()).toMatchObject({ sidebarNamespaces: ["default"], sidebarCurrentNamespace: "team-a" });
    expect(getAppState().kubernetesCurrentNamespaceName).toBe("team-a");
    expect(getAppState().kubernetesNamespacesFetchError).toBeNull();
  });

  it("an outside namespace change reloads, except within 1 s of the page's own switch", async () => {
    backend({});
    stops.push(startKubeconfigEventHandlers(() => undefined));
    namespaceLoaderReady();
    await flush();
    const loads = () => bridge.callsOf("kubernetes_wrapper_get_namespace_names").length;
    const before = loads();
    switchNamespace(
      "default",
      () => undefined,
      getAppState().setIgnoreNextKubeconfigNamespaceChange,
      () => undefined,
    );
    await flush();
    bridge.emit("kubeconfig-namespace-changed");
    await flush();
    expect([bridge.callsOf("kubernetes_wrapper_reload_config").length, loads()]).toEqual([0, before]);
    await vi.advanceTimersByTimeAsync(1000);
    bridge.emit("kubeconfig-namespace-changed");
    await flush();
    expect([bridge.callsOf("kubernetes_wrapper_reload_config").length, loads()]).toEqual([1, before + 1]);
  });
});

describe("context names", () => {
  it("warns while the kubeconfig has no current context and removes the warning once it has one", async () => {
    let current = "";
    backend({ kubernetes_wrapper_get_current_context_name: () => current });
    const loading: boolean[] = [];
    stops.push(startContextNamesLoader((v) => loading.push(v)));
    getAppState().setReFetchKubernetesContexts(true);
    await flush();
    expect(getAppState().alert).toEqual({ status: "warning", infinite: true, message: noCurrentContextMessage });
    current = "dev";
    getAppState().setReFetchKubernetesContexts(true);
    await flush();
    expect(getAppState().alert).toBeNull();
    expect(getAppState().kubernetesContextNames).toEqual(["dev", "prod"]);
    expect([getAppState().reFetchKubernetesContexts, getAppState().areKubernetesContextsFetching]).toEqual([false, false]);
    expect(loading.at(-1)).toBe(false);
  });

  it("an empty kubeconfig gives an empty list, not an error", async () => {
    backend({ kubernetes_wrapper_get_context_names: () => [] });
    stops.push(startContextNamesLoader(() => undefined));
    getAppState().setReFetchKubernetesContexts(true);
    await flush();
    expect(getAppState().kubernetesContextNames).toEqual([]);
  });

  it("a move to another context from outside holds the namespace list for the proxy set-up", async () => {
    backend({ kubernetes_wrapper_get_current_context_name: () => "prod" });
    getAppState().setKubernetesCurrentContextName("dev");
    stops.push(startContextNamesLoader(() => undefined));
    getAppState().setReFetchKubernetesContexts(true);
    await flush();
    const s = getAppState();
    expect([s.forceNamespaceLoader, s.isDeferredProxySetupInFlight]).toEqual([true, true]);
  });

  it.each([
    { answer: true, proxySetups: 1, rechecks: 0 },
    { answer: false, proxySetups: 0, rechecks: 1 },
  ])("a refresh whose reload answers $answer", async ({ answer, proxySetups, rechecks }) => {
    backend({ kubernetes_wrapper_reload_config: () => answer });
    const s = getAppState();
    const [setupsBefore, rechecksBefore] = [s.proxySetupRequestId, s.recheckConnectionId];
    await reloadKubeconfig(() => undefined);
    const after = getAppState();
    expect([after.proxySetupRequestId - setupsBefore, after.recheckConnectionId - rechecksBefore]).toEqual([proxySetups, rechecks]);
    expect(after.reFetchKubernetesContexts).toBe(true);
  });
});
