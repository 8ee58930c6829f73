// The proxy plan of a context: what the back end must set up (nothing, the
// cluster's own SOCKS proxy, the header forwarder or an SSH tunnel), built
// from the saved per-context settings and the cluster's proxy-url. Every plan
// is built here, the settings dialog's checks of edited settings included.

import type { KubeconfigSource } from "../../ipc/wire";
import { sameSource } from "../../shared/kubeconfigSource";
import { getAppState } from "../../store/appStore";
import { usesSshTunnel } from "../settings/deferredSettings";
import type { KubernetesContextProxyHeader, KubernetesContextSettings, KubernetesContextSocksProxySettings } from "../../ipc/settingsWire";
import type { ContextProxyPlan } from "../../ipc/contextsWire";

export interface SshBastion {
  host: string;
  port: number;
  username: string;
}

export class ProxySettingsError extends Error {}

export const sshHostWithUserMessage = "SSH Host must not include a username. Use the SSH Username field instead";
export const sshPortMessage = "SSH Port must be an integer between 1 and 65535";
export const headerNameMessage = "Only letters, digits and ! # $ % & ' * + - . ^ _ ` | ~ are allowed.";
export const headerValueMessage = "Values cannot contain line breaks or control characters.";

// Control characters other than a value's tab: a header carrying one could end
// its line early and smuggle in another header or request.
const isControl = (code: number) => code < 0x20 || code === 0x7f;
const hasControl = (text: string, allowTab: boolean) => [...text].some((ch) => isControl(ch.charCodeAt(0)) && !(allowTab && ch === "\t"));

/** The message of the first header (non-blank name) whose name or value holds a control character. */
export function proxyHeadersControlError(headers: readonly { name: string; value?: string }[]): string | null {
  for (const h of headers) {
    if (h.name.trim() === "") continue;
    if (hasControl(h.name, false)) return headerNameMessage;
    if (hasControl(h.value ?? "", true)) return headerValueMessage;
  }
  return null;
}

export function validateSshPort(n: number): number {
  if (!Number.isInteger(n) || n < 1 || n > 65535) throw new ProxySettingsError(sshPortMessage);
  return n;
}

export function parseSshBastion(s: KubernetesContextSocksProxySettings): SshBastion {
  const text = (s.socksProxyUrl ?? "").trim();
  if (text.includes("@")) throw new ProxySettingsError(sshHostWithUserMessage);
  let host = text;
  let portText: string | null = null;
  if (text.startsWith("[")) {
    const close = text.indexOf("]");
    if (close >= 0) {
      host = text.slice(0, close + 1);
      const rest = text.slice(close + 1);
      if (rest !== "") portText = rest.startsWith(":") ? rest.slice(1) : rest;
    }
  } else {
    const colons = text.split(":").length - 1;
    const at = text.indexOf(":");
    if (colons === 1 && at > 0) {
      host = text.slice(0, at);
      portText = text.slice(at + 1);
    }
  }
  let textPort: number | null = null;
  if (portText !== null) {
    if (!/^[0-9]+$/.test(portText)) throw new ProxySettingsError(sshPortMessage);
    textPort = validateSshPort(Number(portText));
  }
  const configured = s.socksProxyPort;
  const port = validateSshPort(configured !== undefined && configured !== null ? configured : (textPort ?? 22));
  return { host, port, username: (s.socksProxyUsername ?? "").trim() };
}

export function localSocksPort(url: string): number {
  try {
    const parsed = new URL(url);
    if (parsed.port === "") return 1080;
    const port = Number(parsed.port);
    return Number.isInteger(port) && port >= 1 && port <= 65535 ? port : 1080;
  } catch {
    return 1080;
  }
}

export function contextSettingsFor(contextName: string, source: KubeconfigSource): KubernetesContextSettings | undefined {
  return getAppState().savableKubernetesContextsSettings.find((e) => e.contextName === contextName && sameSource(e.source, source));
}

export function knownClusterProxyUrl(contextName: string, source: KubeconfigSource): string | null {
  const s = getAppState();
  const found = s.discoveredContexts.find((c) => c.name === contextName && sameSource(c.source, source));
  if (found) return found.clusterProxyUrl;
  const active = s.activeDiscoveredContext;
  if (active && active.name === contextName && sameSource(active.source, source)) return active.clusterProxyUrl;
  return null;
}

function resolveUrl(contextName: string, source: KubeconfigSource, proxyUrl: string | null | undefined): string {
  const url = proxyUrl === undefined ? knownClusterProxyUrl(contextName, source) : proxyUrl;
  return url ?? "";
}

function countedHeaders(settings: KubernetesContextSettings | undefined): KubernetesContextProxyHeader[] {
  return (settings?.kubernetesContextHttpProxySettings?.proxyHeaders ?? []).filter((h) => h.name.trim() !== "");
}

/** The headers the forwarder sends: those with a name, each with its value or the empty text. */
export function planHeaders(settings: KubernetesContextSettings | undefined): { name: string; value: string }[] {
  return countedHeaders(settings).map((h) => ({ name: h.name, value: h.value ?? "" }));
}

/** The plan of a SOCKS proxy-url: the cluster's own proxy, or the SSH tunnel of `socks`, or why its fields fail. */
export function socksProxyPlan(
  socks: KubernetesContextSocksProxySettings | undefined,
  proxyUrl: string,
  enableWslListener: boolean,
): ContextProxyPlan {
  if (!socks || !usesSshTunnel(socks)) return { mode: "directSocks" };
  let bastion: SshBastion;
  try {
    bastion = parseSshBastion(socks);
  } catch (err) {
    return { mode: "invalid", message: err instanceof Error ? err.message : String(err) };
  }
  return {
    mode: "sshSocks",
    localPort: localSocksPort(proxyUrl),
    sshHost: bastion.host,
    sshPort: bastion.port,
    sshUsername: bastion.username,
    sshPassword: socks.socksProxyPassword ? socks.socksProxyPassword : null,
    sshPrivateKeyPath: socks.socksProxyPrivateKeyPath ? socks.socksProxyPrivateKeyPath : null,
    enableWslListener,
    useProxyDns: socks.useProxyDns ?? true,
  };
}

export function buildProxyPlan(contextName: string, source: KubeconfigSource, proxyUrl?: string | null): ContextProxyPlan {
  const store = getAppState();
  if (!store.areDeferredSettingsLoaded) return { mode: "deferred" };
  const url = resolveUrl(contextName, source, proxyUrl);
  const settings = contextSettingsFor(contextName, source);
  const headers = countedHeaders(settings);
  if (url.startsWith("http://") && headers.length > 0) {
    const error = proxyHeadersControlError(headers);
    if (error) return { mode: "invalid", message: error };
    return {
      mode: "httpHeaders",
      headers: planHeaders(settings),
      enableWslListener: store.enableWslSocksListener,
      expectedUpstream: settings?.kubernetesContextHttpProxySettings?.upstreamProxyOrigin ?? null,
    };
  }
  if (!url.startsWith("socks")) return { mode: "none" };
  return socksProxyPlan(settings?.kubernetesContextSocksProxySettings, url, store.enableWslSocksListener);
}

/** Whether the context reaches its cluster through a header proxy or an SSH tunnel of its own settings. */
export function contextNeedsProxySetup(contextName: string, source: KubeconfigSource, proxyUrl?: string | null): boolean {
  const url = resolveUrl(contextName, source, proxyUrl);
  const settings = contextSettingsFor(contextName, source);
  if (url.startsWith("http://")) return countedHeaders(settings).length > 0;
  return (
    url.startsWith("socks") &&
    !!settings?.kubernetesContextSocksProxySettings &&
    usesSshTunnel(settings.kubernetesContextSocksProxySettings)
  );
}
