// Rules of the per-context proxy editor: the proxy kind and origin of a
// proxy-url, the SSH fields' checks, the port as typed, the plans its
// connectivity checks apply and the minimum time a check step is shown.

import { planHeaders, socksProxyPlan } from "../contexts/proxyPlan";
import { usesSshTunnel } from "../settings/deferredSettings";
import type { ContextProxyPlan } from "../../ipc/contextsWire";
import type { KubernetesContextSettings, KubernetesContextSocksProxySettings } from "../../ipc/settingsWire";

export type ProxyKind = "http" | "socks" | null;

export function proxyKindOf(proxyUrl: string | null): ProxyKind {
  if (!proxyUrl) return null;
  if (proxyUrl.startsWith("http")) return "http";
  if (proxyUrl.startsWith("socks")) return "socks";
  return null;
}

const defaultPorts: Record<string, string> = { "http:": "80", "https:": "443" };

/** Scheme, "//" and host, with the port when it is not the scheme's default; null when it does not parse. */
export function proxyOrigin(proxyUrl: string | null): string | null {
  if (!proxyUrl) return null;
  try {
    const url = new URL(proxyUrl);
    if (url.hostname === "") return null;
    const port = url.port !== "" && url.port !== defaultPorts[url.protocol] ? `:${url.port}` : "";
    return `${url.protocol}//${url.hostname}${port}`;
  } catch {
    return null;
  }
}

/** The leading decimal integer of the typed text (a sign allowed); 22 when there is none or it is 0. */
export function typedSshPort(text: string): number {
  const match = /^\s*([+-]?\d+)/.exec(text);
  const n = match ? Number.parseInt(match[1], 10) : 0;
  return n === 0 ? 22 : n;
}

export interface SocksFieldErrors {
  host: string | null;
  port: string | null;
  credentials: string | null;
}

export function socksFieldErrors(socks: KubernetesContextSocksProxySettings): SocksFieldErrors {
  const host = (socks.socksProxyUrl ?? "").trim();
  const port = socks.socksProxyPort;
  const hasCredentials = (socks.socksProxyPassword ?? "").trim() !== "" || (socks.socksProxyPrivateKeyPath ?? "").trim() !== "";
  return {
    host: host.includes("@")
      ? "Enter only the SSH host. Put the user in the SSH Username field."
      : host === ""
        ? "SSH Host is required."
        : null,
    port: port !== undefined && port !== null && (port < 1 || port > 65535) ? "Invalid port." : null,
    credentials: hasCredentials ? null : "Proxy Password or Private Key Path is required.",
  };
}

/** Whether the SOCKS check may run: the tunnel is off, or every SSH field holds. */
export function socksRecordValid(socks: KubernetesContextSocksProxySettings): boolean {
  if (!usesSshTunnel(socks)) return true;
  const e = socksFieldErrors(socks);
  return e.host === null && e.port === null && e.credentials === null;
}

function sameSocksSettings(a: KubernetesContextSocksProxySettings, b: KubernetesContextSocksProxySettings | undefined): boolean {
  if (!b) return false;
  const keys = new Set([...Object.keys(a), ...Object.keys(b)] as (keyof KubernetesContextSocksProxySettings)[]);
  return [...keys].every((k) => a[k] === b[k]);
}

/**
 * Whether the SSH fields of `socks` hold an error that the form shows and that stops a save:
 * the tunnel is on, a field is wrong, and the record is not the one saved (`saved`).
 */
export function sshTunnelNeedsFixing(
  socks: KubernetesContextSocksProxySettings,
  saved: KubernetesContextSocksProxySettings | undefined,
): boolean {
  return !socksRecordValid(socks) && !sameSocksSettings(socks, saved);
}

/** The plan of the SOCKS check, or the message that stops it. */
export function socksCheckPlan(
  settings: KubernetesContextSettings,
  proxyUrl: string,
  enableWslListener: boolean,
): ContextProxyPlan | { message: string } {
  const plan = socksProxyPlan(settings.kubernetesContextSocksProxySettings, proxyUrl, enableWslListener);
  return plan.mode === "invalid" ? { message: plan.message } : plan;
}

/** The headers an HTTP check sends: those with a name, and only for an http:// proxy. */
export function headersForCheck(settings: KubernetesContextSettings, proxyUrl: string): { name: string; value: string }[] {
  return proxyUrl.startsWith("http://") ? planHeaders(settings) : [];
}

export const minimumStepMs = 1_000;

/** Hands on the step's result or failure no sooner than `minimumStepMs` after it began. */
export async function atLeastOneSecond<T>(step: Promise<T>, wait = (ms: number) => new Promise((r) => setTimeout(r, ms))): Promise<T> {
  const began = Date.now();
  const settle = async () => {
    const left = minimumStepMs - (Date.now() - began);
    if (left > 0) await wait(left);
  };
  try {
    const value = await step;
    await settle();
    return value;
  } catch (err) {
    await settle();
    throw err;
  }
}

/** A long key path cut to its first segment, "\...\" and as many last segments as fit. */
export function shortenKeyPath(path: string, maxChars: number): string {
  if (path.length <= maxChars) return path;
  const parts = path.split(/[\\/]/);
  if (parts.length < 3) return path;
  let tail = [parts[parts.length - 1]];
  for (let i = parts.length - 2; i > 0; i--) {
    const next = [parts[i], ...tail];
    if (`${parts[0]}\\...\\${next.join("\\")}`.length > maxChars) break;
    tail = next;
  }
  return `${parts[0]}\\...\\${tail.join("\\")}`;
}
