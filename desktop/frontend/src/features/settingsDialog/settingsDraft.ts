// The settings dialog's draft: what it edits, when it counts as changed, and
// how a save turns it into one settings document plus the proxy secret
// changes for the keyring.

import { BackendError } from "../../ipc/errors";
import { sameSource } from "../../shared/kubeconfigSource";
import { headerNameMessage, headerValueMessage } from "../contexts/proxyPlan";
import { featureFlags, type FeatureFlag } from "../settings/featureFlags";
import { sshTunnelNeedsFixing } from "./proxyEditor";
import type {
  AppSettings,
  HiddenKubernetesContext,
  KubernetesContextProxyHeader,
  KubernetesContextSettings,
  ProxySecretChange,
  ShellProfile,
} from "../../ipc/settingsWire";

export type SettingsDraft = Record<FeatureFlag, boolean> & {
  shellProfiles: ShellProfile[];
  defaultShellId: string | null;
  hiddenKubernetesContexts: HiddenKubernetesContext[];
  customKubeconfigPaths: string[];
  savableKubernetesContextsSettings: KubernetesContextSettings[];
  actionWheelPins: string[];
};

export type DraftField = keyof SettingsDraft;

const listFields = [
  "shellProfiles",
  "hiddenKubernetesContexts",
  "customKubeconfigPaths",
  "actionWheelPins",
  "savableKubernetesContextsSettings",
] as const;

/** A fresh copy of the draft fields of `state` (the store, or another draft). */
export function draftFrom(state: SettingsDraft): SettingsDraft {
  const draft = {} as SettingsDraft;
  for (const flag of featureFlags) draft[flag] = state[flag];
  draft.defaultShellId = state.defaultShellId;
  draft.shellProfiles = [...state.shellProfiles];
  draft.hiddenKubernetesContexts = [...state.hiddenKubernetesContexts];
  draft.customKubeconfigPaths = [...state.customKubeconfigPaths];
  draft.actionWheelPins = [...state.actionWheelPins];
  // The entries themselves are shared with the store: an entry that is still the
  // same object at save time is one the user did not touch.
  draft.savableKubernetesContextsSettings = [...state.savableKubernetesContextsSettings];
  return draft;
}

export function isDraftDirty(draft: SettingsDraft, baseline: SettingsDraft): boolean {
  if (featureFlags.some((flag) => draft[flag] !== baseline[flag])) return true;
  if (draft.defaultShellId !== baseline.defaultShellId) return true;
  return listFields.some((field) => JSON.stringify(draft[field]) !== JSON.stringify(baseline[field]));
}

// ---- proxy header rules ----

const tokenName = /^[A-Za-z0-9!#$%&'*+\-.^_`|~]+$/;
const headerValueText = /^[\t\x20-\x7e]*$/;

/** The error of a header row's name, or null; a blank name is ignored, not wrong. */
export function proxyHeaderNameError(name: string): string | null {
  const trimmed = name.trim();
  return trimmed === "" || tokenName.test(trimmed) ? null : headerNameMessage;
}

/** The error of a header row's value (absent counts as empty), or null. */
export function proxyHeaderValueError(value: string | undefined): string | null {
  return headerValueText.test(value ?? "") ? null : headerValueMessage;
}

/** A header that counts (its name is not blank) and breaks the name or the value rule. */
export function isInvalidHeader(header: KubernetesContextProxyHeader): boolean {
  if (header.name.trim() === "") return false;
  return proxyHeaderNameError(header.name) !== null || proxyHeaderValueError(header.value) !== null;
}

export function hasInvalidProxyHeaders(entries: readonly KubernetesContextSettings[]): boolean {
  return entries.some((entry) => (entry.kubernetesContextHttpProxySettings?.proxyHeaders ?? []).some(isInvalidHeader));
}

/** Whether an entry changed since `saved` turns the SSH tunnel on with fields the proxy form marks as wrong. */
export function hasUnsavableSshTunnel(entries: readonly KubernetesContextSettings[], saved: readonly KubernetesContextSettings[]): boolean {
  return entries.some((entry) => {
    const before = saved.find((e) => e.contextName === entry.contextName && sameSource(e.source, entry.source));
    return sshTunnelNeedsFixing(entry.kubernetesContextSocksProxySettings, before?.kubernetesContextSocksProxySettings);
  });
}

// ---- the document written ----

function withoutSecrets(entry: KubernetesContextSettings): KubernetesContextSettings {
  const socks = { ...entry.kubernetesContextSocksProxySettings };
  delete socks.socksProxyPassword;
  const out: KubernetesContextSettings = { ...entry, kubernetesContextSocksProxySettings: socks };
  const http = entry.kubernetesContextHttpProxySettings;
  if (http) {
    out.kubernetesContextHttpProxySettings = {
      ...http,
      proxyHeaders: http.proxyHeaders.map((h) => (h.isSecret ? { id: h.id, name: h.name, isSecret: true } : h)),
    };
  }
  return out;
}

/** The document as read, with the keys the dialog owns replaced by the draft's. */
export function documentForSave(read: AppSettings, draft: SettingsDraft): AppSettings {
  const doc: AppSettings = { ...read };
  for (const flag of featureFlags) doc[flag] = draft[flag];
  doc.shellProfiles = draft.shellProfiles;
  doc.hiddenKubernetesContexts = draft.hiddenKubernetesContexts;
  doc.customKubeconfigPaths = draft.customKubeconfigPaths;
  doc.actionWheelPins = draft.actionWheelPins;
  if (draft.defaultShellId === null) delete doc.defaultShellId;
  else doc.defaultShellId = draft.defaultShellId;
  doc.kubernetesSavableContextsSetting = draft.savableKubernetesContextsSettings.map(withoutSecrets);
  return doc;
}

// ---- proxy secret changes ----

export function savedEntryKey(entry: Pick<KubernetesContextSettings, "contextName" | "source">): string {
  return JSON.stringify({ contextName: entry.contextName, source: entry.source });
}

function secretHeaders(entry: KubernetesContextSettings | undefined): KubernetesContextProxyHeader[] {
  return (entry?.kubernetesContextHttpProxySettings?.proxyHeaders ?? []).filter((h) => h.isSecret);
}

/** What the keyring must change so that it holds the draft's secrets and no others of its entries. */
export function proxySecretChanges(
  draftEntries: readonly KubernetesContextSettings[],
  baselineEntries: readonly KubernetesContextSettings[],
): ProxySecretChange[] {
  const baselineByKey = new Map(baselineEntries.map((e) => [savedEntryKey(e), e]));
  const draftKeys = new Set(draftEntries.map(savedEntryKey));
  const changes: ProxySecretChange[] = [];
  for (const entry of draftEntries) {
    const old = baselineByKey.get(savedEntryKey(entry));
    if (old === entry) continue;
    const { contextName, source } = entry;
    const oldPassword = old?.kubernetesContextSocksProxySettings.socksProxyPassword ?? "";
    const newPassword = entry.kubernetesContextSocksProxySettings.socksProxyPassword ?? "";
    if (oldPassword !== newPassword) {
      changes.push({ secret: { kind: "socksPassword", contextName, source }, value: newPassword === "" ? null : newPassword });
    }
    const oldSecret = new Map(secretHeaders(old).map((h) => [h.id, h]));
    const headers = entry.kubernetesContextHttpProxySettings?.proxyHeaders ?? [];
    for (const header of headers) {
      const ref = { kind: "httpHeader" as const, contextName, headerId: header.id, source };
      if (!header.isSecret) {
        if (oldSecret.has(header.id)) changes.push({ secret: ref, value: null });
        continue;
      }
      const oldValue = oldSecret.get(header.id)?.value ?? "";
      const newValue = header.value ?? "";
      if (oldValue !== newValue) changes.push({ secret: ref, value: newValue === "" ? null : newValue });
    }
    const ids = new Set(headers.map((h) => h.id));
    for (const gone of secretHeaders(old)) {
      if (!ids.has(gone.id)) {
        changes.push({ secret: { kind: "httpHeader", contextName, headerId: gone.id, source }, value: null });
      }
    }
  }
  for (const old of baselineEntries) {
    if (draftKeys.has(savedEntryKey(old))) continue;
    for (const gone of secretHeaders(old)) {
      changes.push({
        secret: { kind: "httpHeader", contextName: old.contextName, headerId: gone.id, source: old.source },
        value: null,
      });
    }
  }
  return changes;
}

/**
 * The entries the store takes after a save. A secret the user did not change
 * in the dialog keeps the value the store holds now: proxy secrets can arrive
 * from the keyring after the dialog copied the store, and the saved entries
 * must not lose them.
 */
export function entriesForStore(
  draftEntries: readonly KubernetesContextSettings[],
  baselineEntries: readonly KubernetesContextSettings[],
  storeEntries: readonly KubernetesContextSettings[],
): KubernetesContextSettings[] {
  const find = (list: readonly KubernetesContextSettings[], entry: KubernetesContextSettings) =>
    list.find((e) => e.contextName === entry.contextName && sameSource(e.source, entry.source));
  return draftEntries.map((entry) => {
    const base = find(baselineEntries, entry);
    const now = find(storeEntries, entry);
    if (!now) return entry;
    let next = entry;
    const socks = entry.kubernetesContextSocksProxySettings;
    const untouchedPassword = (socks.socksProxyPassword ?? "") === (base?.kubernetesContextSocksProxySettings.socksProxyPassword ?? "");
    const storedPassword = now.kubernetesContextSocksProxySettings.socksProxyPassword;
    if (untouchedPassword && storedPassword && storedPassword !== socks.socksProxyPassword) {
      next = { ...next, kubernetesContextSocksProxySettings: { ...socks, socksProxyPassword: storedPassword } };
    }
    const http = entry.kubernetesContextHttpProxySettings;
    if (http) {
      const baseSecret = new Map(secretHeaders(base).map((h) => [h.id, h.value ?? ""]));
      const nowSecret = new Map(secretHeaders(now).map((h) => [h.id, h.value ?? ""]));
      let changed = false;
      const proxyHeaders = http.proxyHeaders.map((h) => {
        if (!h.isSecret || !baseSecret.has(h.id) || (h.value ?? "") !== baseSecret.get(h.id)) return h;
        const stored = nowSecret.get(h.id) ?? "";
        if (stored === "" || stored === (h.value ?? "")) return h;
        changed = true;
        return { ...h, value: stored };
      });
      if (changed) next = { ...next, kubernetesContextHttpProxySettings: { ...http, proxyHeaders } };
    }
    return next;
  });
}

// ---- failure texts ----

/** Any save failure as text, rollback errors included. */
export function settingsErrorText(err: unknown): string {
  const value = err instanceof BackendError ? err.raw : err;
  if (value instanceof Error) return value.message;
  if (!value || typeof value !== "object") return String(value);
  const record = value as { message?: unknown; rollbackErrors?: unknown };
  if (typeof record.message !== "string") return JSON.stringify(value);
  if (!Array.isArray(record.rollbackErrors)) return record.message;
  const errors = record.rollbackErrors.filter((e): e is string => typeof e === "string");
  return errors.length === 0 ? record.message : `${record.message} Rollback also failed: ${errors.join("; ")}`;
}
