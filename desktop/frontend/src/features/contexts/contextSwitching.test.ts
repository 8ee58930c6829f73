import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appStore, getAppState } from "../../store/appStore";
import { MockBridge, type MockHandlers } from "../../testing/mockBridge";
import { discoveredContext, execCredential } from "../../testing/scenarios";
import { declineCurrentExecCredential, execCredentialQueue, trustCurrentExecCredential } from "../trust/execCredentialTrust";
import { applyProxyPlanForCheck, contextSwitchTimeoutMs, runContextSwitch, switchContext, switchNamespace } from "./contextSwitching";
import { startProxySetupDriver } from "./proxySetupDriver";
import { resetTransactionIds } from "./transactions";

const other = { type: "native" as const, path: "/work/second.kubeconfig" };
const dev = discoveredContext("dev");
const prod = discoveredContext("prod", { source: other });
const staging = discoveredContext("staging", { source: other });
const base = 1_000_000;

const credential = execCredential({ contextName: "prod", userName: "prod-user", sourceFile: other.path, resolvedSourceFile: other.path });

let bridge: MockBridge;

/** A back end whose switches settle; `current` follows the last activation. */
function switchingBackend(overrides: MockHandlers = {}): MockBridge {
  let current = "dev";
  bridge = new MockBridge({
    inspect_exec_credential: () => ({ requiresConfirmation: false, credential: null }),
    trust_exec_credential: () => null,
    begin_context_transaction: () => null,
    cancel_context_transaction: () => null,
    set_active_discovered_context: (a) => {
      current = String(a.contextName);
      return { kubeconfigPath: other.path, proxySetup: { kind: "none", status: "settled", message: null } };
    },
    kubernetes_wrapper_get_context_names: () => ["prod", "staging"],
    kubernetes_wrapper_get_current_context_name: () => current,
    configure_context_proxy: () => ({ kind: "none", status: "settled", message: null }),
    kubernetes_wrapper_set_current_namespace: () => null,
    ...overrides,
  }).install();
  return bridge;
}

const flush = () => vi.advanceTimersByTimeAsync(0);
const backendCalls = () => bridge.calls.map((c) => c.cmd).filter((c) => c !== "inspect_exec_credential");
const state = () => {
  const s = getAppState();
  return { active: s.activeDiscoveredContext?.name ?? null, switchId: s.activeContextSwitchId, alert: s.alert?.message ?? null };
};

beforeEach(() => {
  vi.useFakeTimers();
  resetTransactionIds(base);
  getAppState().setDiscoveredContexts([dev, prod, staging]);
  getAppState().setActiveDiscoveredContext(dev);
  appStore.setState({ areDeferredSettingsLoaded: true });
});
afterEach(() => {
  vi.useRealTimers();
});

describe("a context switch", () => {
  it("settles: begin, activate with its plan, reload the names, ask for namespaces and a connection re-check", async () => {
    switchingBackend();
    const recheck = getAppState().recheckConnectionId;
    getAppState().setReFetchKubernetesNamespaces(false);
    switchContext(other, "prod");
    expect(state()).toEqual({ active: "prod", switchId: base + 1, alert: null });
    expect(getAppState().ignoreNextKubeconfigContextChange).toBe(true);
    await flush();
    expect(backendCalls()).toEqual([
      "begin_context_transaction",
      "set_active_discovered_context",
      "kubernetes_wrapper_get_context_names",
      "kubernetes_wrapper_get_current_context_name",
    ]);
    expect(bridge.callsOf("set_active_discovered_context")[0]).toEqual({
      source: other,
      contextName: "prod",
      transactionId: base + 1,
      proxyPlan: { mode: "none" },
    });
    const s = getAppState();
    expect(state()).toEqual({ active: "prod", switchId: null, alert: null });
    expect([s.kubernetesCurrentContextName, s.reFetchKubernetesNamespaces, s.recheckConnectionId]).toEqual(["prod", true, recheck + 1]);
    expect(s.ignoreNextKubeconfigContextChange).toBe(true);
    await vi.advanceTimersByTimeAsync(1000);
    expect(getAppState().ignoreNextKubeconfigContextChange).toBe(false);
  });

  it("declined exec plugin: no back-end call, the previous context shown again, no message", async () => {
    switchingBackend({ inspect_exec_credential: () => ({ requiresConfirmation: true, credential }) });
    switchContext(other, "prod");
    await flush();
    expect(execCredentialQueue.current?.contextName).toBe("prod");
    declineCurrentExecCredential();
    await flush();
    expect(backendCalls()).toEqual([]);
    expect(state()).toEqual({ active: "dev", switchId: null, alert: null });
    expect(getAppState().ignoreNextKubeconfigContextChange).toBe(false);
  });

  it("trusted exec plugin: trusts, then switches", async () => {
    switchingBackend({ inspect_exec_credential: () => ({ requiresConfirmation: true, credential }) });
    switchContext(other, "prod");
    await flush();
    await trustCurrentExecCredential();
    await flush();
    expect(backendCalls().slice(0, 3)).toEqual(["trust_exec_credential", "begin_context_transaction", "set_active_discovered_context"]);
    expect(state()).toEqual({ active: "prod", switchId: null, alert: null });
  });

  it.each([
    {
      name: "activation fails",
      handlers: { set_active_discovered_context: () => Promise.reject("Context 'prod' not found in kubeconfig at its source") },
      alert: "Context Activation Failed: Context 'prod' not found in kubeconfig at its source",
    },
    {
      name: "names reload fails",
      handlers: { kubernetes_wrapper_get_context_names: () => Promise.reject("No current context") },
      alert: "Context Activation Failed: No current context",
    },
    {
      name: "exec check without a description",
      handlers: { inspect_exec_credential: () => ({ requiresConfirmation: true, credential: null }) },
      alert: "Context Activation Failed: Error: Exec credential confirmation was required without a credential description",
    },
  ] as { name: string; handlers: MockHandlers; alert: string }[])(
    "$name: the previous context shown with the failure",
    async ({ handlers, alert }) => {
      vi.spyOn(console, "error").mockImplementation(() => undefined);
      switchingBackend(handlers);
      switchContext(other, "prod");
      await flush();
      expect(state()).toEqual({ active: "dev", switchId: null, alert });
      expect(getAppState().ignoreNextKubeconfigContextChange).toBe(false);
    },
  );

  it.each([
    {
      name: "answers late",
      late: (h: { resolve: (v: unknown) => void; reject: (r: unknown) => void }) =>
        h.resolve({ kubeconfigPath: other.path, proxySetup: { kind: "none", status: "settled", message: null } }),
    },
    {
      name: "fails late with the superseded sentinel",
      late: (h: { reject: (r: unknown) => void }) => h.reject("__CONTEXT_TRANSACTION_SUPERSEDED__"),
    },
  ])("two quick switches: the first one $name and changes nothing", async ({ late }) => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    switchingBackend();
    const held = bridge.hold("set_active_discovered_context");
    switchContext(other, "prod");
    await flush();
    switchContext(other, "staging");
    await flush();
    expect(held.calls()).toBe(2);
    late(held);
    await flush();
    expect(state()).toEqual({ active: "staging", switchId: base + 2, alert: null });
    held.resolve({ kubeconfigPath: other.path, proxySetup: { kind: "none", status: "settled", message: null } });
    await flush();
    expect(state()).toEqual({ active: "staging", switchId: null, alert: null });
    expect(bridge.callsOf("kubernetes_wrapper_get_context_names")).toHaveLength(1);
    expect(bridge.callsOf("cancel_context_transaction")).toEqual([]);
  });

  it("gives up after 45 s: cancels its own transaction, keeps the new context, later answers change nothing", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    switchingBackend();
    const held = bridge.hold("set_active_discovered_context");
    switchContext(other, "prod");
    await vi.advanceTimersByTimeAsync(contextSwitchTimeoutMs - 1);
    expect(bridge.callsOf("cancel_context_transaction")).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.callsOf("cancel_context_transaction")).toEqual([{ transactionId: base + 1 }]);
    expect(error).toHaveBeenCalledWith('Context switch to "prod" did not settle within 45000ms; releasing it.');
    expect(state()).toEqual({ active: "prod", switchId: null, alert: null });
    expect(getAppState().kubernetesNamespacesFetchError).toEqual({ message: "Switching context timed out. Refresh to try again." });
    held.reject("__CONTEXT_TRANSACTION_SUPERSEDED__");
    await flush();
    expect(state()).toEqual({ active: "prod", switchId: null, alert: null });
    expect(bridge.callsOf("kubernetes_wrapper_get_context_names")).toEqual([]);
  });

  it("a stale exec check still ends its own switch marker (a proxy check took a newer id meanwhile)", async () => {
    switchingBackend({ inspect_exec_credential: () => ({ requiresConfirmation: true, credential }) });
    const running = runContextSwitch(other, "prod");
    await flush();
    expect(await applyProxyPlanForCheck("dev", { mode: "none" })).toBe(true);
    await trustCurrentExecCredential();
    await running;
    expect(getAppState().activeContextSwitchId).toBeNull();
    expect(getAppState().forceNamespaceLoader).toBe(false);
    expect(bridge.callsOf("begin_context_transaction")).toEqual([{ transactionId: base + 2 }]);
  });

  it("hands an SSH-tunnelled context to the proxy set-up, which uses a larger id and the sshSocks plan", async () => {
    const tunnelled = discoveredContext("prod", { source: other, clusterProxyUrl: "socks5://localhost:1081" });
    getAppState().setDiscoveredContexts([dev, tunnelled]);
    getAppState().setSavableKubernetesContextsSettings([
      {
        contextName: "prod",
        source: other,
        kubernetesContextSocksProxySettings: { socksProxyUrl: "bastion:2222", socksProxyUsername: "ops", socksProxyPassword: "pw" },
      },
    ]);
    switchingBackend({
      set_active_discovered_context: () => ({
        kubeconfigPath: other.path,
        proxySetup: { kind: "none", status: "deferred", message: null },
      }),
      kubernetes_wrapper_get_current_context_name: () => "prod",
      kubernetes_wrapper_get_cluster_by_context_name: () => ({ name: "prod", server: "https://prod", proxyUrl: "socks5://localhost:1081" }),
      inspect_ssh_host_key: () => ({ requiresConfirmation: false, hostKey: null }),
      configure_context_proxy: () => ({ kind: "socks", status: "settled", message: null }),
    });
    const stop = startProxySetupDriver();
    await flush();
    bridge.calls.length = 0;
    switchContext(other, "prod");
    await flush();
    expect(bridge.callsOf("set_active_discovered_context")[0].proxyPlan).toEqual({ mode: "deferred" });
    expect(backendCalls()).toEqual([
      "begin_context_transaction",
      "set_active_discovered_context",
      "kubernetes_wrapper_get_context_names",
      "kubernetes_wrapper_get_current_context_name",
      "kubernetes_wrapper_get_cluster_by_context_name",
      "inspect_ssh_host_key",
      "begin_context_transaction",
      "configure_context_proxy",
    ]);
    const [first, second] = bridge.callsOf("begin_context_transaction").map((a) => a.transactionId as number);
    expect(second).toBeGreaterThan(first);
    expect(bridge.callsOf("configure_context_proxy")[0]).toEqual({
      transactionId: second,
      contextName: "prod",
      proxyPlan: {
        mode: "sshSocks",
        localPort: 1081,
        sshHost: "bastion",
        sshPort: 2222,
        sshUsername: "ops",
        sshPassword: "pw",
        sshPrivateKeyPath: null,
        enableWslListener: true,
        useProxyDns: true,
      },
    });
    expect(getAppState().alert?.message).toBe("SOCKS proxy set up successfully");
    expect([getAppState().isDeferredProxySetupInFlight, getAppState().forceNamespaceLoader]).toEqual([false, false]);
    stop();
  });

  it("headers with line breaks never reach the back end, from a switch or from a proxy check", async () => {
    const viaProxy = discoveredContext("prod", { source: other, clusterProxyUrl: "http://proxy:3128" });
    getAppState().setDiscoveredContexts([dev, viaProxy]);
    getAppState().setSavableKubernetesContextsSettings([
      {
        contextName: "prod",
        source: other,
        kubernetesContextSocksProxySettings: { socksProxyUrl: "", socksProxyUsername: "" },
        kubernetesContextHttpProxySettings: { proxyHeaders: [{ id: "1", name: "X-Team", value: "a\r\nX-Admin: 1", isSecret: false }] },
      },
    ]);
    switchingBackend({
      configure_context_proxy: (a) => ({ kind: "none", status: "error", message: (a.proxyPlan as { message: string }).message }),
    });
    switchContext(other, "prod");
    await flush();
    const check = await applyProxyPlanForCheck("prod", {
      mode: "httpHeaders",
      headers: [{ name: "X-Team", value: "a\nb" }],
      enableWslListener: false,
      expectedUpstream: null,
    });
    const invalid = { mode: "invalid", message: "Values cannot contain line breaks or control characters." };
    expect(bridge.callsOf("set_active_discovered_context")[0].proxyPlan).toEqual(invalid);
    expect(bridge.callsOf("configure_context_proxy")[0].proxyPlan).toEqual(invalid);
    expect(check).toEqual({ message: "Values cannot contain line breaks or control characters." });
  });
});

describe("a namespace switch", () => {
  it("holds the ignore flag for 1 s after the latest switch started, also when it failed", async () => {
    switchingBackend({
      kubernetes_wrapper_set_current_namespace: (a) => (a.namespaceName === "bad" ? Promise.reject("No current context") : null),
    });
    let ignore = false;
    const errors: ({ message: string } | null)[] = [];
    const done: string[] = [];
    const setIgnore = (v: boolean) => (ignore = v);
    switchNamespace(
      "bad",
      (e) => errors.push(e),
      setIgnore,
      (n) => done.push(n),
    );
    await vi.advanceTimersByTimeAsync(600);
    switchNamespace(
      "team-a",
      (e) => errors.push(e),
      setIgnore,
      (n) => done.push(n),
    );
    await vi.advanceTimersByTimeAsync(600);
    expect(ignore).toBe(true);
    await vi.advanceTimersByTimeAsync(400);
    expect(ignore).toBe(false);
    expect(errors).toEqual([null, { message: "No current context" }, null]);
    expect(done).toEqual(["team-a"]);
    expect(getAppState().kubernetesCurrentNamespaceName).toBe("team-a");
  });
});
