// Every change of the active context and namespace: the switch with its exec
// credential check and 45 s give-up, the proxy set-up that follows a switch to
// an SSH-tunnelled context, the settings dialog's proxy check, and the
// namespace switch. Operations are ordered by transaction id alone: the page
// drops every answer of an operation once a newer id has been taken.

import {
  beginContextTransaction,
  cancelContextTransaction,
  configureContextProxy,
  kubernetesWrapperGetClusterByContextName,
  kubernetesWrapperGetContextNames,
  kubernetesWrapperGetCurrentContextName,
  kubernetesWrapperSetCurrentNamespace,
  setActiveDiscoveredContext,
} from "../../ipc/commands";
import { BackendError, errorText } from "../../ipc/errors";
import type { KubeconfigSource } from "../../ipc/wire";
import { sameSource } from "../../shared/kubeconfigSource";
import { getAppState } from "../../store/appStore";
import { confirmExecCredential } from "../trust/execCredentialTrust";
import { confirmSshHostKey } from "../trust/sshHostKeyTrust";
import type { ContextSwitchMemory } from "./contextsSlice";
import { buildProxyPlan, proxyHeadersControlError } from "./proxyPlan";
import { isLatestTransaction, nextTransactionId } from "./transactions";
import type { ContextProxyPlan, ProxySetupReport } from "../../ipc/contextsWire";

export const contextSwitchTimeoutMs = 45_000;
export const ignoreWindowMs = 1_000;
export const switchTimedOutMessage = "Switching context timed out. Refresh to try again.";
const activationFailedTitle = "Context Activation Failed";

const memory = () => getAppState().contextSwitchMemory;
const remember = (patch: Partial<ContextSwitchMemory>) => getAppState().rememberContextSwitch(patch);

export function isContextSwitchActive(): boolean {
  return getAppState().activeContextSwitchId !== null;
}

/** A proxy set-up of `contextName` failed with `message`, the text its alert shows. */
export function markProxySetupFailed(contextName: string, message: string): void {
  remember({ lastProxySetupFailed: true });
  getAppState().setProxySetupFailure({ contextName, message });
}

/** Whether the last switch handed its proxy set-up on (read and clear). */
export function takeDeferredSwitchPending(): boolean {
  const pending = memory().deferredSwitchPending;
  remember({ deferredSwitchPending: false });
  return pending;
}

export function takeProxyCheckRan(): boolean {
  const ran = memory().proxyCheckRan;
  remember({ proxyCheckRan: false });
  return ran;
}

/** A command failure's message; a failure of the page itself as "Error: ...". */
function failureText(err: unknown): string {
  if (err instanceof BackendError) return err.message;
  return String(err);
}

export async function reloadContextNames(): Promise<void> {
  const names = await kubernetesWrapperGetContextNames();
  getAppState().setKubernetesContextNames(names);
  const current = await kubernetesWrapperGetCurrentContextName();
  getAppState().setKubernetesCurrentContextName(current ?? "");
}

const proxyAlertPrefixes = ["SOCKS proxy", "Proxy headers", "Proxy header error", "Proxy setup error"];

export function clearProxyAlert(): void {
  const s = getAppState();
  const message = s.alert?.message;
  if (message !== undefined && proxyAlertPrefixes.some((p) => message.startsWith(p))) s.setAlert(null);
}

export function applyProxySetupReport(report: ProxySetupReport, contextName: string): "settled" | "deferred" {
  if (report.status === "deferred") return "deferred";
  remember({ lastProxySetupFailed: report.status === "error" });
  const s = getAppState();
  s.setProxySetupFailure(null);
  if (report.status === "error") {
    const prefix = report.kind === "httpHeaders" ? "Proxy header error: " : "SOCKS proxy error: ";
    const message = report.message ? `${prefix}${report.message}` : "Proxy setup failed";
    s.setProxySetupFailure({ contextName, message });
    s.setAlert({ status: "error", message });
  } else if (report.kind === "httpHeaders") {
    s.setAlert({ status: "success", message: "Proxy headers applied" });
  } else if (report.kind === "socks") {
    s.setAlert({ status: "success", message: "SOCKS proxy set up successfully" });
  } else {
    clearProxyAlert();
  }
  return "settled";
}

/** The plan as it may go to the back end: headers that could split a request line are refused here. */
function sendablePlan(plan: ContextProxyPlan): ContextProxyPlan {
  if (plan.mode !== "httpHeaders") return plan;
  const error = proxyHeadersControlError(plan.headers);
  return error ? { mode: "invalid", message: error } : plan;
}

function releaseTimedOutSwitch(id: number, contextName: string): void {
  const s = getAppState();
  if (s.activeContextSwitchId !== id) return;
  console.error(`Context switch to "${contextName}" did not settle within ${contextSwitchTimeoutMs}ms; releasing it.`);
  cancelContextTransaction({ transactionId: id }).catch(() => undefined);
  s.setIgnoreNextKubeconfigContextChange(false);
  s.setKubernetesNamespacesFetchError({ message: switchTimedOutMessage });
  s.requestConnectionRecheck();
  s.endContextSwitch(id);
}

/** What the page shows of the active context's cluster while no switch runs. */
interface ShownCluster {
  status: ReturnType<typeof getAppState>["connectionStatus"];
  error: string | null;
  namespaces: string[];
  currentNamespace: string | null;
  namespacesLoaded: boolean;
  namespacesFetchError: ReturnType<typeof getAppState>["kubernetesNamespacesFetchError"];
}

function shownCluster(): ShownCluster {
  const s = getAppState();
  return {
    status: s.connectionStatus,
    error: s.connectionError,
    namespaces: s.sidebarNamespaces,
    currentNamespace: s.sidebarCurrentNamespace,
    namespacesLoaded: s.sidebarNamespacesLoaded,
    namespacesFetchError: s.kubernetesNamespacesFetchError,
  };
}

/** Puts back what a switch that went no further than its trust check took away: the back end never left the context. */
function showCluster(shown: ShownCluster): void {
  const s = getAppState();
  s.setConnectionError(shown.error);
  s.setConnectionStatus(shown.status);
  s.namespaceListView.setNamespaces(shown.namespaces);
  s.namespaceListView.setCurrentNamespace(shown.currentNamespace);
  s.namespaceListView.setLoaded(shown.namespacesLoaded);
  s.setKubernetesNamespacesFetchError(shown.namespacesFetchError);
}

/** Makes `contextName` of `source` the active context; returns at once. */
export function switchContext(source: KubeconfigSource, contextName: string): void {
  void runContextSwitch(source, contextName);
}

export async function runContextSwitch(source: KubeconfigSource, contextName: string): Promise<void> {
  const id = nextTransactionId();
  remember({ lastSwitchId: id });
  const start = getAppState();
  const target = start.discoveredContexts.find((c) => c.name === contextName && sameSource(c.source, source)) ?? null;
  const plan = sendablePlan(buildProxyPlan(contextName, source, target ? target.clusterProxyUrl : undefined));
  const tunnel = plan.mode === "sshSocks";
  const planSent: ContextProxyPlan = tunnel ? { mode: "deferred" } : plan;
  const previous = start.activeDiscoveredContext;
  const shown = shownCluster();
  start.setIgnoreNextKubeconfigContextChange(true);
  start.setActiveDiscoveredContext(target);
  start.beginContextSwitch(id);

  // Before the transaction begins the back end is still on the previous context: the
  // page shows it again as it was, status and namespaces included.
  const restorePrevious = () => {
    const s = getAppState();
    s.setActiveDiscoveredContext(previous);
    s.setIgnoreNextKubeconfigContextChange(false);
    showCluster(shown);
  };

  let trusted: boolean;
  try {
    trusted = await confirmExecCredential(source, contextName);
  } catch (err) {
    // A stale check still ends its own marker; the id guard keeps a newer switch's.
    if (!isLatestTransaction(id)) return getAppState().endContextSwitch(id);
    restorePrevious();
    getAppState().endContextSwitch(id);
    getAppState().setErrorMessageAndTitle(activationFailedTitle, failureText(err));
    return;
  }
  if (!isLatestTransaction(id)) return getAppState().endContextSwitch(id);
  if (!trusted) {
    restorePrevious();
    getAppState().endContextSwitch(id);
    return;
  }

  let timedOut = false;
  const finished = () => timedOut || !isLatestTransaction(id);
  let handOff = false;
  const begin = beginContextTransaction({ transactionId: id });
  const timer = setTimeout(() => {
    timedOut = true;
    releaseTimedOutSwitch(id, contextName);
  }, contextSwitchTimeoutMs);
  try {
    await begin;
    if (finished()) return;
    const result = await setActiveDiscoveredContext({ source, contextName, transactionId: id, proxyPlan: planSent });
    if (finished()) return;
    await reloadContextNames();
    if (finished()) return;

    const s = getAppState();
    if (s.alert?.message.startsWith(`${activationFailedTitle}: `)) s.setAlert(null);
    const outcome = applyProxySetupReport(result.proxySetup, contextName);
    remember({ deferredSwitchPending: outcome === "deferred" });
    s.setKubernetesNamespacesFetchError(null);
    handOff = tunnel && outcome === "deferred";
    if (!handOff) {
      s.setReFetchKubernetesNamespaces(true);
      s.requestConnectionRecheck();
    }
    setTimeout(() => {
      if (memory().lastSwitchId === id) getAppState().setIgnoreNextKubeconfigContextChange(false);
    }, ignoreWindowMs);
  } catch (err) {
    if (finished()) return;
    console.error("Failed to switch context:", err);
    const s = getAppState();
    s.setActiveDiscoveredContext(previous);
    s.setIgnoreNextKubeconfigContextChange(false);
    s.setReFetchKubernetesNamespaces(true);
    s.requestConnectionRecheck();
    s.setErrorMessageAndTitle(activationFailedTitle, failureText(err));
  } finally {
    clearTimeout(timer);
    if (handOff) getAppState().handOffContextSwitch(id);
    else getAppState().endContextSwitch(id);
  }
}

/** The cluster's proxy-url as configured, or undefined when it cannot be read. */
async function readClusterProxyUrl(contextName: string): Promise<string | undefined> {
  try {
    const info: unknown = await kubernetesWrapperGetClusterByContextName({ contextName });
    if (!info || typeof info !== "object") return undefined;
    const { server, proxyUrl } = info as { server?: unknown; proxyUrl?: unknown };
    if (typeof server !== "string") return undefined;
    return typeof proxyUrl === "string" ? proxyUrl : "";
  } catch {
    return undefined;
  }
}

/** Sets up the proxy of the active context; fails when a command fails. */
export async function runProxySetup(contextName: string, stillWanted: () => boolean): Promise<"settled" | "deferred"> {
  const active = getAppState().activeDiscoveredContext;
  if (contextName === "" || !active || !stillWanted()) return "settled";
  const source = active.source;
  const id = nextTransactionId();
  const wanted = () => stillWanted() && isLatestTransaction(id);
  const url = await readClusterProxyUrl(contextName);
  if (!wanted()) return "settled";
  const plan = sendablePlan(buildProxyPlan(contextName, source, url));
  if (plan.mode === "sshSocks") {
    const trusted = await confirmSshHostKey(plan.sshHost, plan.sshPort);
    if (!trusted || !wanted()) return "settled";
  }
  await beginContextTransaction({ transactionId: id });
  if (!wanted()) return "settled";
  const report = await configureContextProxy({ transactionId: id, contextName, proxyPlan: plan });
  if (!wanted()) return "settled";
  return applyProxySetupReport(report, contextName);
}

/** The settings dialog's check of an edited plan: true, or the message to show. */
export async function applyProxyPlanForCheck(contextName: string, proposed: ContextProxyPlan): Promise<true | { message: string }> {
  const id = nextTransactionId();
  try {
    const plan = sendablePlan(proposed);
    if (plan.mode === "sshSocks") {
      const trusted = await confirmSshHostKey(plan.sshHost, plan.sshPort);
      if (!trusted) return { message: "SSH host key was not trusted, so the connection was cancelled." };
      if (!isLatestTransaction(id)) return { message: "SSH proxy check was superseded by another context operation." };
    }
    remember({ proxyCheckRan: true });
    await beginContextTransaction({ transactionId: id });
    const report = await configureContextProxy({ transactionId: id, contextName, proxyPlan: plan });
    if (report.status === "error") return { message: report.message ?? "Proxy setup failed" };
    return true;
  } catch (err) {
    return { message: errorText(err) };
  }
}

/** After a reload of the kubeconfig: asks for a proxy set-up when the back end or the last set-up needs one. */
export function requestProxySetupIfNeeded(answer: boolean): boolean {
  if (!answer && !memory().lastProxySetupFailed) return false;
  const s = getAppState();
  s.deferNamespaceLoaderToProxySetup();
  s.requestProxySetup();
  return true;
}

/** Makes `name` the current namespace; returns the handle of its 1 s ignore window. */
export function switchNamespace(
  name: string,
  onError: (error: { message: string } | null) => void,
  setIgnore: (ignore: boolean) => void,
  onSuccess: (name: string) => void,
): ReturnType<typeof setTimeout> {
  const seq = memory().namespaceSwitchSeq + 1;
  remember({ namespaceSwitchSeq: seq });
  setIgnore(true);
  onError(null);
  kubernetesWrapperSetCurrentNamespace({ namespaceName: name }).then(
    () => {
      onSuccess(name);
      getAppState().setKubernetesCurrentNamespaceName(name);
    },
    (err: unknown) => onError({ message: errorText(err) }),
  );
  return setTimeout(() => {
    if (seq === memory().namespaceSwitchSeq) setIgnore(false);
  }, ignoreWindowMs);
}
