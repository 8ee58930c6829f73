import { describe, expect, it } from "vitest";
import { BackendError } from "../../ipc/errors";
import { defaultAppSettings } from "../../testing/scenarios";
import { featureFlagDefaults } from "../settings/featureFlags";
import {
  documentForSave,
  entriesForStore,
  hasInvalidProxyHeaders,
  hasUnsavableSshTunnel,
  isDraftDirty,
  proxySecretChanges,
  settingsErrorText,
  type SettingsDraft,
} from "./settingsDraft";
import type { KubernetesContextProxyHeader, KubernetesContextSettings } from "../../ipc/settingsWire";

const source = { type: "native" as const, path: "/home/u/.kube/config" };

function entry(contextName: string, password?: string, headers: KubernetesContextProxyHeader[] = []): KubernetesContextSettings {
  const e: KubernetesContextSettings = {
    contextName,
    source,
    kubernetesContextSocksProxySettings: { socksProxyUrl: "bastion", socksProxyUsername: "" },
    kubernetesContextHttpProxySettings: { proxyHeaders: headers },
  };
  if (password !== undefined) e.kubernetesContextSocksProxySettings.socksProxyPassword = password;
  return e;
}
const secret = (id: string, value?: string): KubernetesContextProxyHeader => ({ id, name: `X-${id}`, value, isSecret: true });
const plain = (id: string, value: string): KubernetesContextProxyHeader => ({ id, name: `X-${id}`, value, isSecret: false });
const socksRef = (contextName: string) => ({ kind: "socksPassword", contextName, source });
const headerRef = (contextName: string, headerId: string) => ({ kind: "httpHeader", contextName, headerId, source });

function draft(overrides: Partial<SettingsDraft> = {}): SettingsDraft {
  return {
    ...featureFlagDefaults,
    shellProfiles: [],
    defaultShellId: null,
    hiddenKubernetesContexts: [],
    customKubeconfigPaths: [],
    savableKubernetesContextsSettings: [],
    actionWheelPins: [],
    ...overrides,
  };
}

describe("proxy secret changes of a save", () => {
  const untouched = entry("a", "pw", [secret("h1", "s1")]);
  it.each([
    { name: "an untouched entry sends nothing", baseline: [untouched], draft: [untouched], changes: [] },
    {
      name: "a changed password",
      baseline: [entry("a", "old")],
      draft: [entry("a", "new")],
      changes: [{ secret: socksRef("a"), value: "new" }],
    },
    {
      name: "a cleared password deletes it",
      baseline: [entry("a", "old")],
      draft: [entry("a")],
      changes: [{ secret: socksRef("a"), value: null }],
    },
    { name: "a first password", baseline: [], draft: [entry("a", "pw")], changes: [{ secret: socksRef("a"), value: "pw" }] },
    {
      name: "a secret header turned plain is deleted from the keyring",
      baseline: [entry("a", undefined, [secret("h1", "s1")])],
      draft: [entry("a", undefined, [plain("h1", "s1")])],
      changes: [{ secret: headerRef("a", "h1"), value: null }],
    },
    {
      name: "a plain header turned secret is stored",
      baseline: [entry("a", undefined, [plain("h1", "v")])],
      draft: [entry("a", undefined, [secret("h1", "v")])],
      changes: [{ secret: headerRef("a", "h1"), value: "v" }],
    },
    {
      name: "an unchanged secret in a touched entry is not sent, a removed one is deleted",
      baseline: [entry("a", "pw", [secret("h1", "s1"), secret("h2", "s2")])],
      draft: [entry("a", "pw", [secret("h1", "s1")])],
      changes: [{ secret: headerRef("a", "h2"), value: null }],
    },
    {
      name: "an emptied secret header value deletes it",
      baseline: [entry("a", undefined, [secret("h1", "s1")])],
      draft: [entry("a", undefined, [secret("h1", "")])],
      changes: [{ secret: headerRef("a", "h1"), value: null }],
    },
    {
      name: "a removed entry deletes its secret headers",
      baseline: [entry("gone", "pw", [secret("h1", "s1"), plain("h2", "p")])],
      draft: [],
      changes: [{ secret: headerRef("gone", "h1"), value: null }],
    },
  ])("$name", ({ baseline, draft: d, changes }) => {
    expect(proxySecretChanges(d, baseline)).toEqual(changes);
  });
});

describe("the document written by a save", () => {
  it("takes the dialog's keys from the draft, keeps the others as read and holds no secret", () => {
    const read = defaultAppSettings({ reporterName: "Ada", defaultShellId: "old", debugMode: true });
    const doc = documentForSave(
      read,
      draft({ enableRbacViewer: false, savableKubernetesContextsSettings: [entry("a", "pw", [secret("h1", "s1"), plain("h2", "p")])] }),
    );
    expect(doc.enableRbacViewer).toBe(false);
    expect(doc.reporterName).toBe("Ada");
    expect(doc.debugMode).toBe(true);
    expect("defaultShellId" in doc).toBe(false);
    const saved = doc.kubernetesSavableContextsSetting[0];
    expect(saved.kubernetesContextSocksProxySettings.socksProxyPassword).toBeUndefined();
    expect(saved.kubernetesContextHttpProxySettings?.proxyHeaders).toEqual([{ id: "h1", name: "X-h1", isSecret: true }, plain("h2", "p")]);
    expect(JSON.stringify(doc)).not.toMatch(/"pw"|"s1"/);
  });

  it("gives the store the secrets that arrived from the keyring after the dialog opened", () => {
    const opened = entry("a", undefined, [secret("h1")]);
    const late = entry("a", "late-pw", [secret("h1", "late-s1")]);
    expect(entriesForStore([opened], [opened], [late])).toEqual([late]);
    // a secret the user changed or cleared in the dialog wins over the store's
    const edited = entry("a", "typed", [secret("h1", "")]);
    expect(entriesForStore([edited], [opened], [late])).toEqual([entry("a", "typed", [secret("h1", "late-s1")])]);
  });
});

describe("draft checks", () => {
  it.each([
    { name: "a token name", header: secret("h"), invalid: false },
    { name: "a blank name is ignored", header: { id: "h", name: "  ", value: "bad\nvalue", isSecret: false }, invalid: false },
    { name: "an inner blank", header: { id: "h", name: "X Auth", value: "v", isSecret: false }, invalid: true },
    { name: "a line feed in the value", header: { id: "h", name: "X-A", value: "a\r\nB: c", isSecret: true }, invalid: true },
    { name: "a tab in the value", header: { id: "h", name: "X-A", value: "a\tb", isSecret: true }, invalid: false },
    { name: "a DEL in the value", header: { id: "h", name: "X-A", value: "a\x7f", isSecret: false }, invalid: true },
  ])("header with $name", ({ header, invalid }) => {
    expect(hasInvalidProxyHeaders([entry("a", undefined, [header])])).toBe(invalid);
  });

  it.each([
    {
      name: "a tunnel without a host",
      socks: { useSshTunnel: true, socksProxyUrl: "", socksProxyUsername: "", socksProxyPassword: "p" },
      stops: true,
    },
    {
      name: "a user in the host",
      socks: { useSshTunnel: true, socksProxyUrl: "ops@b", socksProxyUsername: "", socksProxyPassword: "p" },
      stops: true,
    },
    { name: "no password and no key", socks: { useSshTunnel: true, socksProxyUrl: "b", socksProxyUsername: "" }, stops: true },
    {
      name: "a whole tunnel",
      socks: { useSshTunnel: true, socksProxyUrl: "b", socksProxyUsername: "", socksProxyPrivateKeyPath: "/k" },
      stops: false,
    },
    { name: "the tunnel off", socks: { useSshTunnel: false, socksProxyUrl: "", socksProxyUsername: "" }, stops: false },
  ])("SSH settings with $name", ({ socks, stops }) => {
    const edited = { ...entry("a"), kubernetesContextSocksProxySettings: socks };
    expect(hasUnsavableSshTunnel([edited], [entry("a")])).toBe(stops);
    // a record saved so before is not this dialog's to refuse
    expect(hasUnsavableSshTunnel([edited], [edited])).toBe(false);
  });

  it("counts as dirty when a flag, the default shell or a list differs", () => {
    const base = draft();
    expect(isDraftDirty(draft(), base)).toBe(false);
    expect(isDraftDirty(draft({ enableActionWheel: false }), base)).toBe(true);
    expect(isDraftDirty(draft({ defaultShellId: "x" }), base)).toBe(true);
    expect(isDraftDirty(draft({ customKubeconfigPaths: ["/k"] }), base)).toBe(true);
  });
});

describe("settingsErrorText", () => {
  it.each([
    { name: "a thrown error", err: new Error("disk full"), text: "disk full" },
    { name: "a plain command failure", err: new BackendError("c", "store locked"), text: "store locked" },
    {
      name: "a save failure",
      err: new BackendError("c", { kind: "saveFailed", message: "Could not save the secret" }),
      text: "Could not save the secret",
    },
    {
      name: "a failed rollback",
      err: new BackendError("c", { kind: "rollbackFailed", message: "m.", rollbackErrors: ["one", 2, "two"] }),
      text: "m. Rollback also failed: one; two",
    },
    { name: "an empty rollback list", err: { message: "m.", rollbackErrors: [] }, text: "m." },
    { name: "an object without a message", err: { code: 3 }, text: '{"code":3}' },
    { name: "a value", err: 42, text: "42" },
  ])("$name", ({ err, text }) => {
    expect(settingsErrorText(err)).toBe(text);
  });
});
