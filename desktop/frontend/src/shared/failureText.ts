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
  /^The HTTP proxy (asked|refused) /,
];

/**
 * The failures recognised in a raw chain, first match wins, each worded twice: for a request to
 * the cluster at a place ("host:port", or the cluster's address when it is not known), and for
 * a request to another service named by what it is ("the update server").
 */
const rules: { test: RegExp; cluster: (where: string) => string; service?: (name: string) => string; notConnection?: true }[] = [
  {
    test: /exec plugin|credential plugin|exec credential|executable file not found|getting credentials/i,
    cluster: (where) => `The credential plugin for the cluster at ${where} could not give a credential.`,
    notConnection: true,
  },
  // A proxy on the way is named as the proxy, never by its own local address as the cluster.
  {
    test: /SOCKS error|SOCKS proxy/i,
    cluster: (where) => `The SOCKS proxy for the cluster at ${where} could not be reached. Is the SSH tunnel or proxy running?`,
  },
  {
    test: /tunnel error|HTTP proxy/i,
    cluster: (where) =>
      `The HTTP proxy for the cluster at ${where} could not be reached. Check the proxy-url in the kubeconfig and that the proxy is running.`,
  },
  {
    test: /dns error|failed to lookup address|name or service not known|no such host|could not resolve|nxdomain/i,
    cluster: (where) => `The cluster's host name in ${where} could not be resolved.`,
    service: (name) => `${capital(name)}'s host name could not be resolved.`,
  },
  {
    test: /connection refused|econnrefused/i,
    cluster: (where) => `Nothing accepts connections at ${where}: the connection was refused.`,
    service: (name) => `Nothing accepts connections at ${name}: the connection was refused.`,
  },
  {
    test: /certificate|tls|ssl|handshake/i,
    cluster: (where) => `The TLS check of the cluster at ${where} failed: its certificate is not the one this kubeconfig trusts.`,
    service: (name) => `The TLS check of ${name} failed: its certificate is not trusted.`,
  },
  {
    test: /timed out|timeout|deadline/i,
    cluster: (where) => `The cluster at ${where} did not answer in time.`,
    service: (name) => `${capital(name)} did not answer in time.`,
  },
  {
    test: /connection closed|connection reset|broken pipe|unexpected eof|sendrequest/i,
    cluster: (where) => `The connection to ${where} closed before the cluster answered.`,
    service: (name) => `The connection to ${name} closed before it answered.`,
  },
  {
    test: /\b401\b|unauthorized/i,
    cluster: (where) => `The cluster at ${where} did not accept the credentials.`,
    service: (name) => `${capital(name)} did not accept the credentials.`,
    notConnection: true,
  },
  {
    test: /unreachable|can't connect|could not connect|connect error/i,
    cluster: (where) => `Could not connect to the cluster at ${where}.`,
    service: (name) => `Could not connect to ${name}.`,
  },
];

function capital(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

// A short text without a chain of causes is the server's or the system's own sentence.
function isOwnShortText(text: string): boolean {
  return text !== "" && text.length <= 200 && !/ - |\(|\{|: .*: /.test(text);
}

/**
 * A sentence for `message`, the failure of a request to the cluster at `server`. Texts the
 * system words itself pass unchanged; a raw client chain becomes what failed and where. While
 * the proxy set-up of that cluster's context has failed (`setupFailure`, as its alert says it),
 * that is the cause of every connection failure.
 */
export function failureSentence(message: string, server?: string | null, setupFailure?: string | null): string {
  const text = message.trim();
  if (ownSentences.some((r) => r.test(text))) return text;
  const where = clusterEndpoint(server) ?? "the cluster's address";
  for (const rule of rules) {
    if (!rule.test.test(text)) continue;
    return setupFailure && !rule.notConnection ? setupFailure : rule.cluster(where);
  }
  if (isOwnShortText(text)) return text;
  return `The request to the cluster at ${where} failed.`;
}

/**
 * A sentence for `message`, the failure of a request to the service `name` ("the update
 * server"): a connection failure or an HTTP status in one sentence; any other text is the
 * system's own and passes unchanged.
 */
export function serviceFailureSentence(message: string, name: string): string {
  const text = message.trim();
  for (const rule of rules) if (rule.service && rule.test.test(text)) return rule.service(name);
  const status = /HTTP status (?:client|server) error \((\d{3}[^)]*)\)/.exec(text);
  if (status) return `${capital(name)} answered ${status[1]}.`;
  return text;
}
