import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appStore, getAppState } from "../../store/appStore";
import { MockBridge } from "../../testing/mockBridge";
import { defaultAppSettings } from "../../testing/scenarios";
import { secretsFailedMessage, secretsWaitingMessage } from "./deferredSettings";
import type { AppSettings, KubernetesContextSettings } from "../../ipc/settingsWire";

let bridge: MockBridge;
beforeEach(() => {
  bridge = new MockBridge().install();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("loadDeferredSettings", () => {
  const source = { type: "native" as const, path: "/kube/config" };
  const entry = (overrides: Partial<KubernetesContextSettings> = {}): KubernetesContextSettings => ({
    contextName: "prod",
    source,
    kubernetesContextSocksProxySettings: { socksProxyUrl: "bastion:22", socksProxyUsername: "ops" },
    kubernetesContextHttpProxySettings: {
      proxyHeaders: [
        { id: "h1", name: "X-Token", isSecret: true },
        { id: "h2", name: "X-Plain", value: "plain", isSecret: false },
      ],
    },
    ...overrides,
  });

  function secretsBackend(delayMs = 0) {
    bridge.script({
      proxy_secret_get: (a) =>
        new Promise((resolve) =>
          setTimeout(() => {
            const secret = a.secret as { kind: string; headerId?: string };
            resolve(secret.kind === "socksPassword" ? "pw" : `value-${secret.headerId}`);
          }, delayMs),
        ),
    });
  }

  it("reads the SSH password and the secret headers of each saved context", async () => {
    appStore.setState({ savableKubernetesContextsSettings: [entry()], shellProfiles: [{ id: "x" } as never] });
    secretsBackend();
    await getAppState().loadDeferredSettings();
    const [e] = getAppState().savableKubernetesContextsSettings;
    expect(e.kubernetesContextSocksProxySettings.socksProxyPassword).toBe("pw");
    expect(e.kubernetesContextHttpProxySettings?.proxyHeaders.map((h) => h.value)).toEqual(["value-h1", "plain"]);
    expect(bridge.callsOf("proxy_secret_get")).toEqual([
      { secret: { kind: "socksPassword", contextName: "prod", source } },
      { secret: { kind: "httpHeader", contextName: "prod", headerId: "h1", source } },
    ]);
    expect(getAppState().areDeferredSettingsLoaded).toBe(true);
    expect(bridge.callsOf("settings_get_available_shells")).toEqual([]);
  });

  it("does not read a password for a context without an SSH tunnel", async () => {
    appStore.setState({
      savableKubernetesContextsSettings: [
        entry({ kubernetesContextSocksProxySettings: { socksProxyUrl: "bastion", socksProxyUsername: "", useSshTunnel: false } }),
      ],
      shellProfiles: [{ id: "x" } as never],
    });
    secretsBackend();
    await getAppState().loadDeferredSettings();
    expect(bridge.callsOf("proxy_secret_get").map((a) => (a.secret as { kind: string }).kind)).toEqual(["httpHeader"]);
  });

  it("keyring answering after 20 s: warning at 15 s, loaded at once, late secrets fill only empty fields", async () => {
    vi.useFakeTimers();
    vi.spyOn(console, "warn").mockImplementation(() => {});
    appStore.setState({ savableKubernetesContextsSettings: [entry()], shellProfiles: [{ id: "x" } as never] });
    secretsBackend(20_000);
    const done = getAppState().loadDeferredSettings();
    await vi.advanceTimersByTimeAsync(15_000);
    await done;
    expect(getAppState().areDeferredSettingsLoaded).toBe(true);
    expect(getAppState().alert).toEqual({ status: "warning", message: secretsWaitingMessage, infinite: true });

    // the user typed a password meanwhile: it wins
    const typed = entry();
    typed.kubernetesContextSocksProxySettings = { ...typed.kubernetesContextSocksProxySettings, socksProxyPassword: "typed" };
    getAppState().setSavableKubernetesContextsSettings([typed]);
    await vi.advanceTimersByTimeAsync(5_000);
    const [e] = getAppState().savableKubernetesContextsSettings;
    expect(e.kubernetesContextSocksProxySettings.socksProxyPassword).toBe("typed");
    expect(e.kubernetesContextHttpProxySettings?.proxyHeaders[0].value).toBe("value-h1");
    expect(getAppState().alert).toBeNull();
  });

  it("keeps another alert that replaced the waiting one, and reports late failures", async () => {
    vi.useFakeTimers();
    vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.spyOn(console, "error").mockImplementation(() => {});
    appStore.setState({ savableKubernetesContextsSettings: [entry()], shellProfiles: [{ id: "x" } as never] });
    bridge.script({
      proxy_secret_get: () => new Promise((_, reject) => setTimeout(() => reject("keyring locked"), 20_000)),
    });
    await Promise.all([getAppState().loadDeferredSettings(), vi.advanceTimersByTimeAsync(15_000)]);
    expect(getAppState().alert?.message).toBe(secretsWaitingMessage);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(getAppState().alert).toEqual({ status: "error", message: secretsFailedMessage });
  });

  it.each([
    {
      name: "takes the detected default shell",
      shells: [
        { id: "a", path: "/bin/zsh" },
        { id: "b", path: "/bin/bash" },
      ],
      defaultShell: { id: "other", path: "/bin/bash" },
      wantId: "b",
    },
    {
      name: "falls back to the first shell",
      shells: [{ id: "a", path: "/bin/zsh" }],
      defaultShell: "No shells found on system",
      wantId: "a",
    },
    { name: "stores no default when nothing is installed", shells: [], defaultShell: "No shells found on system", wantId: null },
  ])("with no profiles it detects shells: $name", async ({ shells, defaultShell, wantId }) => {
    let stored = defaultAppSettings({ defaultShellId: "stale" });
    bridge.script({
      settings_get_available_shells: () => shells,
      settings_get_default_shell: () => {
        if (typeof defaultShell === "string") throw defaultShell;
        return defaultShell;
      },
      settings_get: () => stored,
      settings_set: (a) => ((stored = a.settings as AppSettings), null),
    });
    await getAppState().loadDeferredSettings();
    expect(getAppState().defaultShellId).toBe(wantId);
    expect(getAppState().shellProfiles).toEqual(shells);
    expect(stored.shellProfiles).toEqual(shells);
    if (wantId === null) expect("defaultShellId" in stored).toBe(false);
    else expect(stored.defaultShellId).toBe(wantId);
  });
});
