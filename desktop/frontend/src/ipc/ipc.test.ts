import { describe, expect, it } from "vitest";
import type { PodLogEvent } from "./explorerWire";
import { commandCatalogue, commandWrappers, grantedButUncalledCommands, shellOperationCatalogue } from "../testing/catalogue";
import { MockBridge, type MockChannel } from "../testing/mockBridge";
import { newChannel } from "./bridge";
import { kubernetesWrapperInit, resourceExplorerFollowPodLogs, settingsSetWithProxySecrets, traySetActiveContext } from "./commands";
import { BackendError, toErrorInfo } from "./errors";
import { listenEvent, scopedListener } from "./events";

describe("reading command failures", () => {
  it.each([
    { name: "a plain message", raw: "Invalid PID", want: { code: null, message: "Invalid PID" } },
    {
      name: "a coded error",
      raw: { code: "timeout", message: "Connection timed out after 10s" },
      want: { code: "timeout", message: "Connection timed out after 10s" },
    },
    {
      name: "an unknown code is dropped",
      raw: { code: "teapot", message: "short and stout" },
      want: { code: null, message: "short and stout" },
    },
    {
      name: "a settings transaction failure",
      raw: { kind: "saveFailed", message: "disk full" },
      want: { code: null, message: "disk full" },
    },
    { name: "an Error of the page", raw: new Error("broken"), want: { code: null, message: "broken" } },
    { name: "anything else as text", raw: 42, want: { code: null, message: "42" } },
  ])("$name", ({ raw, want }) => {
    expect(toErrorInfo(raw)).toEqual(want);
    expect(toErrorInfo(new BackendError("cmd", raw))).toEqual(want);
  });
});

describe("command wrappers", () => {
  it("send exactly the camelCase arguments and reject with the raw wire error", async () => {
    const bridge = new MockBridge({ tray_set_active_context: () => null }).install();
    await traySetActiveContext({ contextName: "dev", namespaceName: null, connected: true });
    expect(bridge.calls).toEqual([{ cmd: "tray_set_active_context", args: { contextName: "dev", namespaceName: null, connected: true } }]);

    const coded = { code: "kubeconfigInvalid", message: "Could not load kubeconfig '/k': bad" };
    bridge.fail("kubernetes_wrapper_init", coded);
    const err = await kubernetesWrapperInit().catch((e: unknown) => e);
    expect(err).toBeInstanceOf(BackendError);
    expect((err as BackendError).raw).toEqual(coded);
    expect((err as BackendError).code).toBe("kubeconfigInvalid");
    expect((err as BackendError).command).toBe("kubernetes_wrapper_init");
  });

  it.each([
    { raw: { kind: "saveFailed", message: "m" }, want: { kind: "saveFailed", message: "m" } },
    {
      raw: { kind: "rollbackFailed", message: "m", rollbackErrors: ["Could not restore a proxy secret: locked"] },
      want: { kind: "rollbackFailed", message: "m", rollbackErrors: ["Could not restore a proxy secret: locked"] },
    },
    { raw: "plain", want: null },
  ])("keep the settings transaction failure readable: $raw.kind", async ({ raw, want }) => {
    new MockBridge().fail("settings_set_with_proxy_secrets", raw).install();
    const err = (await settingsSetWithProxySecrets({ settings: {} as never, changes: [] }).catch((e: unknown) => e)) as BackendError;
    expect(err.settingsTransaction).toEqual(want);
  });

  it("hand a channel to the back end and receive its messages in order", async () => {
    const seen: PodLogEvent[] = [];
    new MockBridge({
      resource_explorer_follow_pod_logs: async (args) => {
        const channel = args.onEvent as MockChannel<PodLogEvent>;
        void channel.send({ type: "lines", lines: ["a"] });
        void channel.send({ type: "lines", lines: ["b", "c"] });
        await channel.send({ type: "ended", reason: "stream closed" });
        return null;
      },
    }).install();
    const onEvent = newChannel<PodLogEvent>((m) => seen.push(m));
    await resourceExplorerFollowPodLogs({
      request: { namespace: "ns", pod: "p", container: null, previous: false, tailLines: 10 },
      context: null,
      streamId: "s1",
      onEvent,
    });
    expect(seen).toEqual([
      { type: "lines", lines: ["a"] },
      { type: "lines", lines: ["b", "c"] },
      { type: "ended", reason: "stream closed" },
    ]);
  });
});

describe("event listeners", () => {
  it("a listener removed before its registration completed never fires", async () => {
    const bridge = new MockBridge().install();
    const fired: string[] = [];
    const stop = scopedListener(() => listenEvent("kubeconfig-watcher-failed", (p) => fired.push(p)));
    stop();
    await Promise.resolve();
    await Promise.resolve();
    bridge.emit("kubeconfig-watcher-failed", "x");
    expect(fired).toEqual([]);
    expect(bridge.listenerCount("kubeconfig-watcher-failed")).toBe(0);
  });
});

describe("command catalogue", () => {
  it("lists every command once, none of those the page never calls, and the shell operations apart", () => {
    expect(new Set(commandCatalogue).size).toBe(commandCatalogue.length);
    for (const name of commandCatalogue) expect(name).toMatch(/^[a-z]+(_[a-z]+)*$/);
    for (const name of grantedButUncalledCommands) expect(commandCatalogue).not.toContain(name);
    for (const op of shellOperationCatalogue) expect(op).toMatch(/^plugin:[a-z]+\|[a-z_]+$/);
  });

  it("names each wrapper after the command it sends", () => {
    const camel = (cmd: string) => cmd.replace(/_([a-z])/g, (_, c: string) => c.toUpperCase());
    const misnamed = commandWrappers.filter(([name, w]) => name !== camel(w.command));
    expect(misnamed.map(([name, w]) => `${name} sends ${w.command}`)).toEqual([]);
  });
});
