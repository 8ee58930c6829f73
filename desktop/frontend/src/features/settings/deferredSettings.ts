// Reads the proxy secrets of the saved context settings from the desktop
// keyring, without holding up the page when the keyring is slow to answer,
// and then detects shells on a first start.

import { proxySecretGet, settingsGetAvailableShells, settingsGetDefaultShell } from "../../ipc/commands";
import type { AppAlert } from "../../shared/alerts";
import { sameSource } from "../../shared/kubeconfigSource";
import { updateSavedSettings } from "./savedSettings";
import type { KubernetesContextSettings, KubernetesContextSocksProxySettings, ShellProfile } from "../../ipc/settingsWire";

export const secretsTimeoutMs = 15_000;

export const secretsWaitingMessage =
  "Stored proxy passwords and secret headers are not loaded yet: the OS credential store has not answered. If it is asking for permission or a password, answer it. Contexts that need them will not connect until then.";

export const secretsFailedMessage =
  "The OS credential store did not give out the stored proxy passwords and secret headers. Contexts that need them will not connect. Restart Quelmar to try again.";

export function usesSshTunnel(socks: KubernetesContextSocksProxySettings | undefined | null): boolean {
  if (!socks) return false;
  if (socks.useSshTunnel !== undefined && socks.useSshTunnel !== null) return socks.useSshTunnel;
  return (socks.socksProxyUrl ?? "").trim() !== "";
}

async function withSecrets(entry: KubernetesContextSettings): Promise<KubernetesContextSettings> {
  const { contextName, source } = entry;
  const socks = entry.kubernetesContextSocksProxySettings;
  const http = entry.kubernetesContextHttpProxySettings;
  const [password, headers] = await Promise.all([
    usesSshTunnel(socks) ? proxySecretGet({ secret: { kind: "socksPassword", contextName, source } }) : null,
    Promise.all(
      (http?.proxyHeaders ?? []).map(async (header) => {
        if (!header.isSecret) return header;
        const value = await proxySecretGet({ secret: { kind: "httpHeader", contextName, headerId: header.id, source } });
        return value === null ? header : { ...header, value };
      }),
    ),
  ]);
  const next: KubernetesContextSettings = { ...entry };
  if (socks && password) next.kubernetesContextSocksProxySettings = { ...socks, socksProxyPassword: password };
  if (http) next.kubernetesContextHttpProxySettings = { ...http, proxyHeaders: headers };
  return next;
}

/** Fills secrets that are still empty in `current` from late answers; null when nothing was taken. */
export function mergeLateSecrets(
  current: KubernetesContextSettings[],
  late: KubernetesContextSettings[],
): KubernetesContextSettings[] | null {
  let taken = false;
  const merged = current.map((entry) => {
    const found = late.find((l) => l.contextName === entry.contextName && sameSource(l.source, entry.source));
    if (!found) return entry;
    let next = entry;
    const socks = entry.kubernetesContextSocksProxySettings;
    const latePassword = found.kubernetesContextSocksProxySettings?.socksProxyPassword;
    if (latePassword && usesSshTunnel(socks) && !socks.socksProxyPassword) {
      next = { ...next, kubernetesContextSocksProxySettings: { ...socks, socksProxyPassword: latePassword } };
      taken = true;
    }
    const http = entry.kubernetesContextHttpProxySettings;
    if (http) {
      let headerTaken = false;
      const proxyHeaders = http.proxyHeaders.map((h) => {
        if (!h.isSecret || (h.value ?? "") !== "") return h;
        const lateHeader = found.kubernetesContextHttpProxySettings?.proxyHeaders.find(
          (l) => l.id === h.id && l.isSecret && (l.value ?? "") !== "",
        );
        if (!lateHeader) return h;
        headerTaken = true;
        return { ...h, value: lateHeader.value };
      });
      if (headerTaken) {
        next = { ...next, kubernetesContextHttpProxySettings: { ...http, proxyHeaders } };
        taken = true;
      }
    }
    return next;
  });
  return taken ? merged : null;
}

/** The part of the page's state that loading the deferred settings reads and writes. */
export interface DeferredSettingsState {
  savableKubernetesContextsSettings: KubernetesContextSettings[];
  shellProfiles: ShellProfile[];
  defaultShellId: string | null;
  areDeferredSettingsLoaded: boolean;
  alert: AppAlert | null;
}

interface StoreAccess {
  get: () => DeferredSettingsState;
  set: (partial: Partial<DeferredSettingsState>) => void;
}

async function hydrateSecrets({ get, set }: StoreAccess): Promise<void> {
  try {
    const reads = Promise.all(get().savableKubernetesContextsSettings.map(withSecrets));
    let timer: ReturnType<typeof setTimeout> | undefined;
    const timeout = new Promise<"timeout">((resolve) => {
      timer = setTimeout(() => resolve("timeout"), secretsTimeoutMs);
    });
    const first = await Promise.race([reads, timeout]);
    clearTimeout(timer);
    if (first !== "timeout") {
      set({ savableKubernetesContextsSettings: first });
      return;
    }
    console.warn(
      `Timed out after ${secretsTimeoutMs}ms hydrating secrets from the OS credential store; continuing without them (they are applied when the store answers)`,
    );
    set({ alert: { status: "warning", message: secretsWaitingMessage, infinite: true } });
    reads.then(
      (late) => {
        const merged = mergeLateSecrets(get().savableKubernetesContextsSettings, late);
        if (merged) set({ savableKubernetesContextsSettings: merged });
        if (get().alert?.message === secretsWaitingMessage) set({ alert: null });
      },
      (err: unknown) => {
        console.error("Failed to load secrets from the OS credential store:", err);
        set({ alert: { status: "error", message: secretsFailedMessage } });
      },
    );
  } catch (err) {
    console.error("Failed to load secrets from the OS credential store:", err);
  }
}

async function detectShells({ get, set }: StoreAccess): Promise<void> {
  try {
    const [available, defaultShell] = await Promise.all([
      settingsGetAvailableShells(),
      // "No shells found on system" is the answer when nothing is installed.
      settingsGetDefaultShell().catch(() => null),
    ]);
    if (get().shellProfiles.length > 0) return;
    const chosen: ShellProfile | undefined = available.find((p) => defaultShell !== null && p.path === defaultShell.path) ?? available[0];
    const defaultShellId = chosen?.id ?? null;
    set({ shellProfiles: available, defaultShellId });
    await updateSavedSettings((settings) => {
      const next = { ...settings, shellProfiles: available };
      if (defaultShellId === null) delete next.defaultShellId;
      else next.defaultShellId = defaultShellId;
      return next;
    });
  } catch (err) {
    console.error("Failed to auto-detect shells:", err);
  }
}

export async function runLoadDeferredSettings(store: StoreAccess): Promise<void> {
  await hydrateSecrets(store);
  store.set({ areDeferredSettingsLoaded: true });
  if (store.get().shellProfiles.length === 0) await detectShells(store);
}
