// Stand-in for the context and namespace switches that the helper's "ns" and
// "ctx" actions call, with the interface the page's switching module gives:
// a namespace switch with its ignore flag, and a context activation without
// proxy set-up or trust prompts.

import {
  beginContextTransaction,
  getActiveDiscoveredContext,
  kubernetesWrapperSetCurrentNamespace,
  setActiveDiscoveredContext,
} from "../../ipc/commands";
import { errorText } from "../../ipc/errors";
import type { KubeconfigSource } from "../../ipc/wire";
import { getAppState } from "../../store/appStore";

const ignoreWindowMs = 1000;
let namespaceSwitch = 0;

export async function switchNamespace(
  name: string,
  setIgnoreNextChange: (value: boolean) => void,
  onError: (message: string) => void,
  onSuccess: () => void,
): Promise<void> {
  const id = ++namespaceSwitch;
  onError("");
  setIgnoreNextChange(true);
  try {
    await kubernetesWrapperSetCurrentNamespace({ namespaceName: name });
    if (id !== namespaceSwitch) return;
    getAppState().setKubernetesCurrentNamespaceName(name);
    onSuccess();
  } catch (err) {
    if (id === namespaceSwitch) onError(errorText(err));
  } finally {
    setTimeout(() => {
      if (id === namespaceSwitch) setIgnoreNextChange(false);
    }, ignoreWindowMs);
  }
}

let transactionId = Date.now() * 1000;

export function switchContext(source: KubeconfigSource, contextName: string): void {
  const id = ++transactionId;
  void (async () => {
    try {
      await beginContextTransaction({ transactionId: id });
      await setActiveDiscoveredContext({ source, contextName, transactionId: id, proxyPlan: { mode: "none" } });
      if (id !== transactionId) return;
      const s = getAppState();
      s.setKubernetesCurrentContextName(contextName);
      s.setActiveDiscoveredContext(await getActiveDiscoveredContext());
      s.setReFetchKubernetesNamespaces(true);
    } catch (err) {
      if (id === transactionId) getAppState().setErrorMessageAndTitle("Context switch failed", errorText(err));
    }
  })();
}
