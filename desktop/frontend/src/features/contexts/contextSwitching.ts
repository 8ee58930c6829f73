// Stand-in for the context switching and exec-credential trust modules: the
// two questions the connection watch asks of them.

import { inspectExecCredential } from "../../ipc/commands";
import type { KubeconfigSource } from "../../ipc/wire";
import { sameSource } from "../../shared/kubeconfigSource";
import { getAppState } from "../../store/appStore";
import { usesSshTunnel } from "../settings/deferredSettings";

function knownClusterProxyUrl(contextName: string, source: KubeconfigSource): string | null {
  const s = getAppState();
  const found = s.discoveredContexts.find((c) => c.name === contextName && sameSource(c.source, source));
  if (found) return found.clusterProxyUrl;
  const active = s.activeDiscoveredContext;
  if (active && active.name === contextName && sameSource(active.source, source)) return active.clusterProxyUrl;
  return null;
}

/** Whether the context reaches its cluster through a header proxy or an SSH tunnel of its own settings. */
export function contextNeedsProxySetup(
  contextName: string,
  source: KubeconfigSource,
  proxyUrl?: string | null,
): boolean {
  const url = (proxyUrl === undefined ? knownClusterProxyUrl(contextName, source) : proxyUrl) ?? "";
  const settings = getAppState().savableKubernetesContextsSettings.find(
    (e) => e.contextName === contextName && sameSource(e.source, source),
  );
  if (url.startsWith("http://")) {
    return (settings?.kubernetesContextHttpProxySettings?.proxyHeaders ?? []).some((h) => h.name.trim() !== "");
  }
  return url.startsWith("socks") && !!settings?.kubernetesContextSocksProxySettings && usesSshTunnel(settings.kubernetesContextSocksProxySettings);
}

/** True when the context's exec credential plugin (if any) is trusted; the trust dialog is not built yet. */
export async function confirmExecCredential(source: KubeconfigSource, contextName: string): Promise<boolean> {
  const preflight = await inspectExecCredential({ source, contextName });
  return !preflight.requiresConfirmation;
}
