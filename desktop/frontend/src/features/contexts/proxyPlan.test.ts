import { beforeEach, describe, expect, it } from "vitest";
import { appStore, getAppState } from "../../store/appStore";
import { discoveredContext } from "../../testing/scenarios";
import type { KubernetesContextSettings, KubernetesContextSocksProxySettings } from "../../ipc/settingsWire";
import { buildProxyPlan, contextNeedsProxySetup, localSocksPort, parseSshBastion } from "./proxyPlan";

const source = { type: "native" as const, path: "/home/user/.kube/config" };

function saved(overrides: Partial<KubernetesContextSettings> = {}): KubernetesContextSettings {
  return {
    contextName: "dev",
    source,
    kubernetesContextSocksProxySettings: { socksProxyUrl: "", socksProxyUsername: "" },
    ...overrides,
  };
}

const bastion = (s: Partial<KubernetesContextSocksProxySettings>): KubernetesContextSocksProxySettings => ({
  socksProxyUrl: "bastion.example.test",
  socksProxyUsername: " ops ",
  ...s,
});

const header = (name: string, value?: string) => ({ id: name || "blank", name, value, isSecret: false });

beforeEach(() => {
  getAppState().setDiscoveredContexts([discoveredContext("dev")]);
});

describe("buildProxyPlan", () => {
  it.each([
    { name: "no proxy-url", url: null, settings: undefined, want: { mode: "none" } },
    {
      name: "http proxy with headers",
      url: "http://proxy:3128",
      settings: saved({
        kubernetesContextHttpProxySettings: {
          proxyHeaders: [header("X-Team", "a"), header(" "), header("X-Empty")],
          upstreamProxyOrigin: "http://proxy:3128",
        },
      }),
      want: {
        mode: "httpHeaders",
        headers: [
          { name: "X-Team", value: "a" },
          { name: "X-Empty", value: "" },
        ],
        enableWslListener: true,
        expectedUpstream: "http://proxy:3128",
      },
    },
    {
      name: "http proxy whose headers all have blank names",
      url: "http://proxy:3128",
      settings: saved({ kubernetesContextHttpProxySettings: { proxyHeaders: [header("  ", "x")] } }),
      want: { mode: "none" },
    },
    {
      name: "https proxy never gets headers",
      url: "https://proxy:3128",
      settings: saved({ kubernetesContextHttpProxySettings: { proxyHeaders: [header("X-Team", "a")] } }),
      want: { mode: "none" },
    },
    {
      name: "a header value with CR LF is refused",
      url: "http://proxy:3128",
      settings: saved({ kubernetesContextHttpProxySettings: { proxyHeaders: [header("X-Team", "a\r\nX-Admin: yes")] } }),
      want: { mode: "invalid", message: "Values cannot contain line breaks or control characters." },
    },
    {
      name: "a header name with a control character is refused",
      url: "http://proxy:3128",
      settings: saved({ kubernetesContextHttpProxySettings: { proxyHeaders: [header("X-Te\u0000am", "a")] } }),
      want: { mode: "invalid", message: "Only letters, digits and ! # $ % & ' * + - . ^ _ ` | ~ are allowed." },
    },
    {
      name: "a tab in a value passes",
      url: "http://proxy:3128",
      settings: saved({ kubernetesContextHttpProxySettings: { proxyHeaders: [header("X-Team", "a\tb")] } }),
      want: { mode: "httpHeaders", headers: [{ name: "X-Team", value: "a\tb" }], enableWslListener: true, expectedUpstream: null },
    },
    { name: "socks without settings", url: "socks5://proxy:1081", settings: undefined, want: { mode: "directSocks" } },
    {
      name: "socks with the tunnel switched off",
      url: "socks5://proxy:1081",
      settings: saved({ kubernetesContextSocksProxySettings: bastion({ useSshTunnel: false }) }),
      want: { mode: "directSocks" },
    },
    {
      name: "socks through an SSH bastion",
      url: "socks5://localhost:1081",
      settings: saved({
        kubernetesContextSocksProxySettings: bastion({ socksProxyPassword: "", socksProxyPrivateKeyPath: "/k", useProxyDns: false }),
      }),
      want: {
        mode: "sshSocks",
        localPort: 1081,
        sshHost: "bastion.example.test",
        sshPort: 22,
        sshUsername: "ops",
        sshPassword: null,
        sshPrivateKeyPath: "/k",
        enableWslListener: true,
        useProxyDns: false,
      },
    },
    {
      name: "a bastion written with a user name",
      url: "socks5://localhost",
      settings: saved({ kubernetesContextSocksProxySettings: bastion({ socksProxyUrl: "ops@bastion" }) }),
      want: { mode: "invalid", message: "SSH Host must not include a username. Use the SSH Username field instead" },
    },
  ])("$name", ({ url, settings, want }) => {
    getAppState().setDiscoveredContexts([discoveredContext("dev", { clusterProxyUrl: url })]);
    if (settings) getAppState().setSavableKubernetesContextsSettings([settings]);
    appSecretsLoaded();
    expect(buildProxyPlan("dev", source)).toEqual(want);
  });

  it("is deferred for every context until the secrets are loaded", () => {
    getAppState().setDiscoveredContexts([discoveredContext("dev", { clusterProxyUrl: "socks5://localhost:1081" })]);
    getAppState().setSavableKubernetesContextsSettings([saved({ kubernetesContextSocksProxySettings: bastion({}) })]);
    expect(buildProxyPlan("dev", source)).toEqual({ mode: "deferred" });
    expect(buildProxyPlan("other", source, null)).toEqual({ mode: "deferred" });
    appSecretsLoaded();
    expect(buildProxyPlan("dev", source).mode).toBe("sshSocks");
  });

  it("takes the proxy-url given over the known one, and the settings of the same source only", () => {
    appSecretsLoaded();
    getAppState().setSavableKubernetesContextsSettings([
      saved({ source: { type: "native", path: "/other" }, kubernetesContextSocksProxySettings: bastion({}) }),
    ]);
    expect(buildProxyPlan("dev", source, "socks5://localhost")).toEqual({ mode: "directSocks" });
    expect(contextNeedsProxySetup("dev", { type: "native", path: "/other" }, "socks5://localhost")).toBe(true);
    expect(contextNeedsProxySetup("dev", source, "socks5://localhost")).toBe(false);
  });
});

/** The proxy secrets have been read (the deferred settings load sets the flag). */
function appSecretsLoaded() {
  appStore.setState({ areDeferredSettingsLoaded: true });
}

describe("parseSshBastion", () => {
  it.each([
    { text: "bastion", port: undefined, want: { host: "bastion", port: 22 } },
    { text: " bastion:2222 ", port: undefined, want: { host: "bastion", port: 2222 } },
    { text: "bastion:2222", port: 2200, want: { host: "bastion", port: 2200 } },
    { text: "[2001:db8::1]:2222", port: undefined, want: { host: "[2001:db8::1]", port: 2222 } },
    { text: "[2001:db8::1]", port: undefined, want: { host: "[2001:db8::1]", port: 22 } },
    { text: "[2001:db8::1", port: undefined, want: { host: "[2001:db8::1", port: 22 } },
    { text: "2001:db8::1", port: undefined, want: { host: "2001:db8::1", port: 22 } },
    { text: "2001:db8::1", port: 2022, want: { host: "2001:db8::1", port: 2022 } },
    { text: ":22", port: undefined, want: { host: ":22", port: 22 } },
    { text: "bastion:22a", port: undefined, error: "SSH Port must be an integer between 1 and 65535" },
    { text: "bastion:22a", port: 2200, error: "SSH Port must be an integer between 1 and 65535" },
    { text: "bastion:70000", port: undefined, error: "SSH Port must be an integer between 1 and 65535" },
    { text: "bastion", port: 0, error: "SSH Port must be an integer between 1 and 65535" },
    { text: "ops@bastion", port: undefined, error: "SSH Host must not include a username. Use the SSH Username field instead" },
  ])("$text (port field $port)", ({ text, port, want, error }) => {
    const s = bastion({ socksProxyUrl: text, socksProxyPort: port });
    if (error) expect(() => parseSshBastion(s)).toThrow(error);
    else expect(parseSshBastion(s)).toEqual({ ...want, username: "ops" });
  });
});

describe("localSocksPort", () => {
  it.each([
    ["socks5://proxy:1081", 1081],
    ["socks5://proxy", 1080],
    ["not a url", 1080],
  ])("%s gives %i", (url, port) => expect(localSocksPort(url)).toBe(port));
});
