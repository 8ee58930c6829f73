import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { MockBridge } from "../../testing/mockBridge";
import type { ExecCredentialDescription, SshHostKeyDescription } from "../../ipc/contextsWire";
import { confirmExecCredential, execChangedMessage, execCredentialQueue } from "./execCredentialTrust";
import {
  formatArgumentList,
  formatCredentialProtocol,
  formatEnvironmentEntries,
  formatInheritedEnvironment,
  formatSourceLine,
} from "./format";
import { confirmSshHostKey, sshChangedMessage } from "./sshHostKeyTrust";
import { ExecCredentialTrustDialog, SshHostKeyTrustDialog } from "./TrustDialogs";

const source = { type: "native" as const, path: "/home/user/.kube/config" };

function plugin(fingerprint: string, overrides: Partial<ExecCredentialDescription> = {}): ExecCredentialDescription {
  return {
    fingerprint,
    contextName: "prod",
    userName: "prod-user",
    sourceFile: source.path,
    resolvedSourceFile: source.path,
    executionEnvironment: "host",
    configuredCommand: "aws",
    configuredArguments: [],
    effectiveCommand: "/usr/bin/aws",
    effectiveArguments: ["eks"],
    configuredEnvironment: [],
    excludedInheritedEnvironment: [],
    apiVersion: null,
    interactiveMode: "Never",
    provideClusterInfo: true,
    ...overrides,
  };
}

function hostKey(fingerprint: string, overrides: Partial<SshHostKeyDescription> = {}): SshHostKeyDescription {
  return {
    host: "bastion",
    port: 22,
    algorithm: "ssh-ed25519",
    fingerprint,
    previousFingerprint: null,
    reason: "firstUse",
    knownHostsFile: "/data/ssh_known_hosts",
    ...overrides,
  };
}

let bridge: MockBridge;
describe("exec credential queue", () => {
  it("merges callers that ask about the same plugin and asks about another one after it", async () => {
    const byContext: Record<string, string> = { a: "f1", b: "f1", c: "f2" };
    bridge = new MockBridge({
      inspect_exec_credential: (a) => ({ requiresConfirmation: true, credential: plugin(byContext[String(a.contextName)]) }),
      trust_exec_credential: () => null,
    }).install();
    render(<ExecCredentialTrustDialog />);
    const answers = Promise.all([
      confirmExecCredential(source, "a"),
      confirmExecCredential(source, "b"),
      confirmExecCredential(source, "c"),
    ]);
    await screen.findByTestId("exec-credential-trust-dialog");
    expect(screen.getByText("f1")).toBeInTheDocument();
    fireEvent.click(screen.getByTestId("exec-credential-trust"));
    await screen.findByText("f2");
    expect(bridge.callsOf("trust_exec_credential")).toEqual([{ source, contextName: "a", fingerprint: "f1" }]);
    fireEvent.click(screen.getByTestId("exec-credential-cancel"));
    expect(await answers).toEqual([true, true, false]);
    expect(screen.queryByTestId("exec-credential-trust-dialog")).toBeNull();
  });

  it("answers true without a dialog when no approval is needed", async () => {
    new MockBridge({ inspect_exec_credential: () => ({ requiresConfirmation: false, credential: null }) }).install();
    expect(await confirmExecCredential(source, "a")).toBe(true);
    expect(execCredentialQueue.current).toBeNull();
  });

  it.each([
    {
      name: "the plugin changed: new details and the changed message",
      again: { requiresConfirmation: true, credential: plugin("f9") },
      shown: "f9",
      error: execChangedMessage,
      open: true,
    },
    {
      name: "approved meanwhile: resolves true",
      again: { requiresConfirmation: false, credential: null },
      shown: null,
      error: null,
      open: false,
    },
    {
      name: "the same plugin: the trust failure",
      again: { requiresConfirmation: true, credential: plugin("f1") },
      shown: "f1",
      error: "Failed to save exec credential trust: disk full",
      open: true,
    },
  ])("a failed trust looks again - $name", async ({ again, shown, error, open }) => {
    let inspections = 0;
    bridge = new MockBridge({
      inspect_exec_credential: () => (inspections++ === 0 ? { requiresConfirmation: true, credential: plugin("f1") } : again),
      trust_exec_credential: () => Promise.reject("Failed to save exec credential trust: disk full"),
    }).install();
    render(<ExecCredentialTrustDialog />);
    let answer: boolean | undefined;
    void confirmExecCredential(source, "a").then((v) => (answer = v));
    fireEvent.click(await screen.findByTestId("exec-credential-trust"));
    if (open) {
      expect(await screen.findByTestId("exec-credential-trust-error")).toHaveTextContent(error!);
      expect(screen.getByText(shown!)).toBeInTheDocument();
      expect(answer).toBeUndefined();
    } else {
      await waitFor(() => expect(answer).toBe(true));
    }
  });

  it("Escape does nothing while a trust call runs and declines otherwise", async () => {
    bridge = new MockBridge({ inspect_exec_credential: () => ({ requiresConfirmation: true, credential: plugin("f1") }) }).install();
    const trust = bridge.hold("trust_exec_credential");
    render(<ExecCredentialTrustDialog />);
    let answer: boolean | undefined;
    void confirmExecCredential(source, "a").then((v) => (answer = v));
    const dialog = await screen.findByTestId("exec-credential-trust-dialog");
    expect(screen.getByTestId("exec-credential-cancel")).toHaveFocus();
    fireEvent.click(screen.getByTestId("exec-credential-trust"));
    await waitFor(() => expect(screen.getByTestId("exec-credential-cancel")).toBeDisabled());
    fireEvent.keyDown(dialog, { key: "Escape" });
    expect(screen.getByTestId("exec-credential-trust-dialog")).toBeInTheDocument();
    await act(async () => trust.reject("Failed to open exec trust store: denied"));
    await screen.findByTestId("exec-credential-trust-error");
    fireEvent.keyDown(screen.getByTestId("exec-credential-trust-dialog"), { key: "Escape" });
    await waitFor(() => expect(answer).toBe(false));
  });

  it("shows every detail of the plugin", async () => {
    new MockBridge({
      inspect_exec_credential: () => ({
        requiresConfirmation: true,
        credential: plugin("f1", { resolvedSourceFile: "/real/config", configuredCommand: null }),
      }),
    }).install();
    render(<ExecCredentialTrustDialog />);
    void confirmExecCredential(source, "a");
    await screen.findByText("Trust kubeconfig credential command?");
    for (const text of [
      "prod / prod-user",
      "(missing)",
      "(none)",
      "(none configured)",
      "All variables inherited from the Quelmar process",
    ]) {
      expect(screen.getByText(text)).toBeInTheDocument();
    }
    expect(screen.getByText(/Resolved by host as: \/real\/config/)).toBeInTheDocument();
  });
});

describe("SSH host-key queue", () => {
  it("keys prompts by host, port, fingerprint and previous fingerprint", async () => {
    const keys: Record<number, SshHostKeyDescription> = {
      22: hostKey("k1"),
      2222: hostKey("k1", { port: 2222 }),
    };
    bridge = new MockBridge({
      inspect_ssh_host_key: (a) => ({ requiresConfirmation: true, hostKey: keys[a.sshPort as number] }),
      trust_ssh_host_key: () => null,
    }).install();
    render(<SshHostKeyTrustDialog />);
    const answers = Promise.all([confirmSshHostKey("bastion", 22), confirmSshHostKey("bastion", 22), confirmSshHostKey("bastion", 2222)]);
    await screen.findByText("bastion:22");
    expect(screen.getByTestId("ssh-host-key-trust")).toHaveTextContent("Trust and connect");
    fireEvent.click(screen.getByTestId("ssh-host-key-trust"));
    await screen.findByText("bastion:2222");
    fireEvent.click(screen.getByTestId("ssh-host-key-trust"));
    expect(await answers).toEqual([true, true, true]);
    expect(bridge.callsOf("trust_ssh_host_key")).toEqual([
      { sshHost: "bastion", sshPort: 22, fingerprint: "k1", previousFingerprint: null },
      { sshHost: "bastion", sshPort: 2222, fingerprint: "k1", previousFingerprint: null },
    ]);
  });

  it("a changed key shows the red replace button and the earlier fingerprint; a key that changes again is shown anew", async () => {
    let inspections = 0;
    bridge = new MockBridge({
      inspect_ssh_host_key: () => ({
        requiresConfirmation: true,
        hostKey: hostKey(inspections++ === 0 ? "k2" : "k3", { reason: "changed", previousFingerprint: inspections > 1 ? "k1" : null }),
      }),
      trust_ssh_host_key: () => Promise.reject("The SSH host key changed before approval. Review it again"),
    }).install();
    render(<SshHostKeyTrustDialog />);
    void confirmSshHostKey("bastion", 22);
    await screen.findByText("SSH bastion identity changed");
    expect(screen.getByTestId("ssh-host-key-trust")).toHaveTextContent("Replace trusted key");
    expect(screen.getByText("(missing)")).toBeInTheDocument();
    fireEvent.click(screen.getByTestId("ssh-host-key-trust"));
    expect(await screen.findByTestId("ssh-host-key-trust-error")).toHaveTextContent(sshChangedMessage);
    expect(screen.getByText("k3")).toBeInTheDocument();
    expect(screen.getByText("k1")).toBeInTheDocument();
  });
});

describe("dialog texts", () => {
  it.each([
    { got: formatArgumentList([]), want: "(none)" },
    { got: formatArgumentList(["eks", "get-token"]), want: "[0] eks\n[1] get-token" },
    { got: formatEnvironmentEntries([]), want: "(none configured)" },
    {
      got: formatEnvironmentEntries([{ name: "A", value: "1" }, { value: "2", name: "B", secret: true }, { name: "C" }]),
      want: "A=1\nname=B, secret=true, value=2\nname=C",
    },
    { got: formatSourceLine({ sourceFile: "/a", resolvedSourceFile: "/a" }), want: "/a" },
    { got: formatInheritedEnvironment(["AWS_PROFILE", "HOME"]), want: "Inherited from Quelmar except: AWS_PROFILE, HOME" },
    {
      got: formatCredentialProtocol({ apiVersion: null, interactiveMode: "IfAvailable", provideClusterInfo: false }),
      want: "API version: (unspecified)\nInteractive mode: IfAvailable\nProvide cluster info: no",
    },
  ])("$want", ({ got, want }) => expect(got).toBe(want));
});
