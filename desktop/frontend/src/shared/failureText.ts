// What the user reads when a cluster request fails: one sentence that says what failed and
// where (host and port), made from the client's raw error chain. The raw text stays for the
// debug view.

/** "host:port" of a cluster URL (443 when the URL names no port), or null. */
export function clusterEndpoint(server: string | null | undefined): string | null {
  if (!server) return null;
  try {
    const url = new URL(server);
    if (!url.hostname) return null;
    const port = url.port || (url.protocol === "http:" ? "80" : "443");
    return `${url.hostname}:${port}`;
  } catch {
    return null;
  }
}

// Texts the system writes itself: already sentences for the user.
const ownSentences = [
  /^Could not load kubeconfig /,
  /^This kubeconfig uses /,
  /^Context '.*' was not found/,
  /^Connection timed out after /,
];

const rules: { test: RegExp; say: (where: string) => string }[] = [
  {
    test: /exec plugin|credential plugin|exec credential|executable file not found|getting credentials/i,
    say: (where) => `The credential plugin for the cluster at ${where} could not give a credential.`,
  },
  {
    test: /dns error|failed to lookup address|name or service not known|no such host|could not resolve|nxdomain/i,
    say: (where) => `The cluster's host name in ${where} could not be resolved.`,
  },
  { test: /connection refused|econnrefused/i, say: (where) => `Nothing accepts connections at ${where}: the connection was refused.` },
  {
    test: /certificate|tls|ssl|handshake/i,
    say: (where) => `The TLS check of the cluster at ${where} failed: its certificate is not the one this kubeconfig trusts.`,
  },
  { test: /timed out|timeout|deadline/i, say: (where) => `The cluster at ${where} did not answer in time.` },
  {
    test: /connection closed|connection reset|broken pipe|unexpected eof|sendrequest/i,
    say: (where) => `The connection to ${where} closed before the cluster answered.`,
  },
  { test: /\b401\b|unauthorized/i, say: (where) => `The cluster at ${where} did not accept the credentials.` },
  { test: /unreachable|can't connect|could not connect|connect error/i, say: (where) => `Could not connect to the cluster at ${where}.` },
];

/**
 * A sentence for `message`, the failure of a request to the cluster at `server`. Texts the
 * system words itself pass unchanged; a raw client chain becomes what failed and where.
 */
export function failureSentence(message: string, server?: string | null): string {
  const text = message.trim();
  if (ownSentences.some((r) => r.test(text))) return text;
  const where = clusterEndpoint(server) ?? "the cluster's address";
  for (const rule of rules) if (rule.test.test(text)) return rule.say(where);
  // A short text without a chain of causes is the server's or the system's own sentence.
  if (text !== "" && text.length <= 200 && !/ - |\(|\{|: .*: /.test(text)) return text;
  return `The request to the cluster at ${where} failed.`;
}
