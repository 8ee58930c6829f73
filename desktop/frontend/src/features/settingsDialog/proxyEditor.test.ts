import { describe, expect, it } from "vitest";
import { atLeastOneSecond, proxyOrigin, shortenKeyPath, socksCheckPlan, socksFieldErrors, typedSshPort } from "./proxyEditor";
import type { KubernetesContextSettings, KubernetesContextSocksProxySettings } from "../../ipc/settingsWire";

const socks = (overrides: Partial<KubernetesContextSocksProxySettings> = {}): KubernetesContextSocksProxySettings => ({
  useSshTunnel: true,
  socksProxyUrl: "bastion.example",
  socksProxyPort: 22,
  socksProxyUsername: "ops",
  socksProxyPassword: "pw",
  ...overrides,
});
const record = (s: KubernetesContextSocksProxySettings): KubernetesContextSettings => ({
  contextName: "c",
  source: { type: "native", path: "/k" },
  kubernetesContextSocksProxySettings: s,
});

describe("per-context proxy rules", () => {
  it.each([
    ["http://proxy.corp:3128", "http://proxy.corp:3128"],
    ["http://proxy.corp:80/path", "http://proxy.corp"],
    ["https://user:pw@proxy.corp:443", "https://proxy.corp"],
    ["socks5://localhost:1080", "socks5://localhost:1080"],
    ["not a url", null],
    [null, null],
  ])("the origin of %s is %s", (url, origin) => {
    expect(proxyOrigin(url)).toBe(origin);
  });

  it.each([
    ["", 22],
    ["0", 22],
    ["2222", 2222],
    [" 22abc", 22],
    ["-5", -5],
    ["+7", 7],
    ["abc", 22],
  ])("the typed port %j stores %s", (text, port) => {
    expect(typedSshPort(text)).toBe(port);
  });

  it.each([
    { name: "a complete record", s: socks(), errors: { host: null, port: null, credentials: null } },
    {
      name: "a user in the host",
      s: socks({ socksProxyUrl: "ops@bastion" }),
      errors: { host: "Enter only the SSH host. Put the user in the SSH Username field.", port: null, credentials: null },
    },
    { name: "no host", s: socks({ socksProxyUrl: " " }), errors: { host: "SSH Host is required.", port: null, credentials: null } },
    { name: "a port out of range", s: socks({ socksProxyPort: 70000 }), errors: { host: null, port: "Invalid port.", credentials: null } },
    {
      name: "neither password nor key",
      s: socks({ socksProxyPassword: undefined, socksProxyPrivateKeyPath: "" }),
      errors: { host: null, port: null, credentials: "Proxy Password or Private Key Path is required." },
    },
    {
      name: "a key without password",
      s: socks({ socksProxyPassword: undefined, socksProxyPrivateKeyPath: "/k/id" }),
      errors: { host: null, port: null, credentials: null },
    },
  ])("SSH fields: $name", ({ s, errors }) => {
    expect(socksFieldErrors(s)).toEqual(errors);
  });

  it("plans the SOCKS check: directSocks with the tunnel off, else the tunnel from the fields", () => {
    expect(socksCheckPlan(record(socks({ useSshTunnel: false })), "socks5://localhost:1080", true)).toEqual({ mode: "directSocks" });
    expect(
      socksCheckPlan(record(socks({ socksProxyUrl: "[::1]:2200", socksProxyPort: undefined })), "socks5://localhost:1081", false),
    ).toEqual({
      mode: "sshSocks",
      localPort: 1081,
      sshHost: "[::1]",
      sshPort: 2200,
      sshUsername: "ops",
      sshPassword: "pw",
      sshPrivateKeyPath: null,
      enableWslListener: false,
      useProxyDns: true,
    });
  });

  it("shows a quick step for a full second and a failing one too", async () => {
    const waited: number[] = [];
    const wait = async (ms: number) => {
      waited.push(ms);
    };
    await expect(atLeastOneSecond(Promise.resolve(1), wait)).resolves.toBe(1);
    await expect(atLeastOneSecond(Promise.reject(new Error("no")), wait)).rejects.toThrow("no");
    expect(waited).toHaveLength(2);
    expect(waited.every((ms) => ms > 900 && ms <= 1000)).toBe(true);
  });

  it("shortens a long key path to its first and last segments", () => {
    expect(shortenKeyPath("/home/u/.ssh/id", 40)).toBe("/home/u/.ssh/id");
    expect(shortenKeyPath("/home/someone/very/deep/folder/.ssh/id_ed25519", 24)).toBe("\\...\\.ssh\\id_ed25519");
  });
});
