import { describe, expect, it } from "vitest";
import { clusterEndpoint, failureSentence, serviceFailureSentence } from "./failureText";

const server = "https://api.team.example:6443";

describe("failure sentences", () => {
  it.each([
    {
      raw: "client error (Connect): dns error: failed to lookup address information: Name or service not known",
      want: "The cluster's host name in api.team.example:6443 could not be resolved.",
    },
    {
      raw: "failed to send the request - client error (SendRequest) - connection closed before message completed",
      want: "The connection to api.team.example:6443 closed before the cluster answered.",
    },
    {
      raw: "error trying to connect: tcp connect error: Connection refused (os error 111)",
      want: "Nothing accepts connections at api.team.example:6443: the connection was refused.",
    },
    {
      raw: "TLS handshake failed - invalid peer certificate: UnknownIssuer",
      want: "The TLS check of the cluster at api.team.example:6443 failed: its certificate is not the one this kubeconfig trusts.",
    },
    { raw: "Kubernetes cluster is unreachable", want: "Could not connect to the cluster at api.team.example:6443." },
    {
      raw: "exec plugin: failed to run 'kubelogin': executable file not found in $PATH",
      want: "The credential plugin for the cluster at api.team.example:6443 could not give a credential.",
    },
    // the system's own sentences and short server texts pass unchanged
    {
      raw: "This kubeconfig uses an exec credential plugin that has not been explicitly trusted",
      want: "This kubeconfig uses an exec credential plugin that has not been explicitly trusted",
    },
    {
      raw: "Could not load kubeconfig '/k/config': bad at line 2, column 3",
      want: "Could not load kubeconfig '/k/config': bad at line 2, column 3",
    },
    { raw: "namespaces is forbidden", want: "namespaces is forbidden" },
    { raw: "weird (chain) - of: nested: causes", want: "The request to the cluster at api.team.example:6443 failed." },
  ])("$want", ({ raw, want }) => expect(failureSentence(raw, server)).toBe(want));

  it.each([
    { server: "https://10.0.0.5:6443", want: "10.0.0.5:6443" },
    { server: "https://api.example", want: "api.example:443" },
    { server: "http://127.0.0.1", want: "127.0.0.1:80" },
    { server: "not a url", want: null },
    { server: "", want: null },
  ])("the endpoint of $server", ({ server: s, want }) => expect(clusterEndpoint(s)).toBe(want));

  it.each([
    {
      raw: "could not fetch the update manifest: client error (Connect): dns error: failed to lookup address information: Host not found (authoritative)",
      want: "The update server's host name could not be resolved.",
    },
    {
      raw: "could not fetch the update manifest: client error (Connect): tcp connect error: Connection refused (os error 111)",
      want: "Nothing accepts connections at the update server: the connection was refused.",
    },
    {
      raw: "could not fetch the update manifest: HTTP status client error (404 Not Found) for url (https://u.example/latest.json)",
      want: "The update server answered 404 Not Found.",
    },
    // not a connection failure: the system's own text, even with a chain
    {
      raw: "the update manifest could not be read: missing field `version`",
      want: "the update manifest could not be read: missing field `version`",
    },
    { raw: "exec plugin: failed", want: "exec plugin: failed" },
  ])("the update server: $want", ({ raw, want }) => expect(serviceFailureSentence(raw, "the update server")).toBe(want));

  it("names a proxy on the way as the proxy, and a failed proxy set-up as the cause of every connection failure", () => {
    const socks = "Can't reach the SOCKS proxy at 127.0.0.1:9: connection refused. Is the SSH tunnel or proxy running?";
    expect(failureSentence(socks, server)).toBe(
      "The SOCKS proxy for the cluster at api.team.example:6443 could not be reached. Is the SSH tunnel or proxy running?",
    );
    expect(failureSentence("SOCKS error: failed to create underlying connection", server)).not.toContain("127.0.0.1");
    const setup = "Proxy setup error: SSH host and port must identify a valid endpoint";
    for (const raw of [socks, "SOCKS error: failed to create underlying connection", "tcp connect error: Connection refused"]) {
      expect(failureSentence(raw, server, setup)).toBe(setup);
    }
    expect(failureSentence("namespaces is forbidden", server, setup)).toBe("namespaces is forbidden");
    expect(failureSentence("error: 401 Unauthorized", server, setup)).toBe(
      "The cluster at api.team.example:6443 did not accept the credentials.",
    );
  });

  it("names no place it does not know", () => {
    expect(failureSentence("TLS handshake failed", null)).toContain("the cluster's address");
  });
});
