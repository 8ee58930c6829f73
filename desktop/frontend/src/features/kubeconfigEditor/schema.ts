// The JSON schema of a kubeconfig file, for the YAML language support's hover
// and validation and for the editor's own structure check and key completion.
// Every object that lists properties is closed, except the two open maps.

export interface SchemaNode {
  title?: string;
  description?: string;
  type?: "object" | "array" | "string" | "boolean";
  enum?: string[];
  properties?: Record<string, SchemaNode>;
  required?: string[];
  items?: SchemaNode;
  additionalProperties?: boolean | SchemaNode;
  $schema?: string;
}

export const kubeconfigSchemaUri = "quelmar://schemas/kubeconfig.json";
export const kubeconfigSchemaFileMatch = "**/quelmar-kubeconfig/*.yaml";
/** Models of the kubeconfig editor live under this path; the schema and completion apply there only. */
export const kubeconfigModelPathPrefix = "/quelmar-kubeconfig/";

const str = (description: string): SchemaNode => ({ type: "string", description });
const bool = (description: string): SchemaNode => ({ type: "boolean", description });
const oneOf = (values: string[], description: string): SchemaNode => ({ type: "string", enum: values, description });
const closed = (node: SchemaNode): SchemaNode => ({ ...node, type: "object", additionalProperties: false });

const extensions = (): SchemaNode => ({
  type: "array",
  description: "Holds additional information for extenders so that reads and writes don't clobber unknown fields.",
  items: closed({
    title: "Extension entry",
    required: ["name"],
    properties: {
      extension: { description: "The extension information itself. Any YAML value is allowed." },
      name: str("The nickname of this extension."),
    },
  }),
});

const cluster = closed({
  description: "Information about how to communicate with a Kubernetes cluster.",
  properties: {
    "certificate-authority": str("Path to a certificate file for the certificate authority."),
    "certificate-authority-data": str(
      "Base64-encoded PEM certificate authority certificates. Overrides `certificate-authority` when both are set.",
    ),
    "disable-compression": bool("Disables gzip response compression for all requests to this server."),
    extensions: extensions(),
    "insecure-skip-tls-verify": bool(
      "Skips the validity check for the server's certificate. Makes HTTPS connections insecure - use only for testing.",
    ),
    "proxy-url": str(
      "URL of a proxy to use for all requests to this cluster (http, https, or socks5 scheme, e.g. socks5://localhost:1080).",
    ),
    server: str("The address of the Kubernetes cluster (https://hostname:port)."),
    "tls-server-name": str(
      "Server name to use for certificate validation. If not provided, the hostname used to contact the server is used.",
    ),
  },
});

const context = closed({
  description: "A tuple of references to a cluster, a user, and an optional default namespace.",
  required: ["cluster", "user"],
  properties: {
    cluster: str("The name of the cluster for this context. Must match a `clusters[].name` entry."),
    extensions: extensions(),
    namespace: str("The default namespace to use on unspecified requests."),
    user: str("The name of the user for this context. Must match a `users[].name` entry."),
  },
});

const exec = closed({
  description: "Specifies a custom exec-based authentication plugin (e.g. aws-iam-authenticator, kubelogin).",
  required: ["command"],
  properties: {
    apiVersion: oneOf(
      ["client.authentication.k8s.io/v1", "client.authentication.k8s.io/v1beta1", "client.authentication.k8s.io/v1alpha1"],
      "The client.authentication.k8s.io API version the plugin speaks. Must match the version returned by the plugin.",
    ),
    args: { type: "array", description: "Arguments to pass to the command.", items: { type: "string" } },
    command: str("The command to execute to obtain credentials."),
    env: {
      type: "array",
      description: "Additional environment variables to set when executing the plugin (merged with the host environment).",
      items: closed({
        required: ["name", "value"],
        properties: { name: str("Environment variable name."), value: str("Environment variable value.") },
      }),
    },
    installHint: str("Text shown to the user when the executable is not found."),
    interactiveMode: oneOf(
      ["Never", "IfAvailable", "Always"],
      "Whether the plugin may prompt the user for input: Never, IfAvailable (default), or Always (requires a tty).",
    ),
    provideClusterInfo: bool("Whether to provide cluster information (server, certificate data) to the plugin via KUBERNETES_EXEC_INFO."),
  },
});

const user = closed({
  description: "Client credentials for authenticating to a Kubernetes cluster.",
  properties: {
    as: str("The username to impersonate. The name matches the flag `--as`."),
    "as-groups": { type: "array", description: "The groups to impersonate.", items: { type: "string" } },
    "as-uid": str("The uid to impersonate."),
    "as-user-extra": {
      type: "object",
      description: "Additional information for impersonated user.",
      additionalProperties: { type: "array", items: { type: "string" } },
    },
    "auth-provider": closed({
      description: "Specifies a legacy custom authentication plugin (deprecated in favor of `exec`).",
      required: ["name"],
      properties: {
        config: {
          type: "object",
          description: "Plugin-specific configuration values.",
          additionalProperties: { type: "string" },
        },
        name: str("The name of the authentication plugin."),
      },
    }),
    "client-certificate": str("Path to a client certificate file for TLS."),
    "client-certificate-data": str("Base64-encoded PEM client certificate. Overrides `client-certificate` when both are set."),
    "client-key": str("Path to a client key file for TLS."),
    "client-key-data": str("Base64-encoded PEM client key. Overrides `client-key` when both are set."),
    exec,
    extensions: extensions(),
    password: str("The password for basic authentication to the Kubernetes cluster."),
    token: str("The bearer token for authentication to the Kubernetes cluster."),
    tokenFile: str("A pointer to a file that contains a bearer token. Overridden by `token` when both are set."),
    username: str("The username for basic authentication to the Kubernetes cluster."),
  },
});

export const kubeconfigSchema: SchemaNode = closed({
  $schema: "http://json-schema.org/draft-07/schema#",
  title: "Kubeconfig",
  description: "Kubernetes client configuration file (clientcmd/api/v1 Config).",
  required: ["apiVersion", "kind"],
  properties: {
    apiVersion: oneOf(["v1"], "The kubeconfig API version. Only `v1` exists."),
    clusters: {
      type: "array",
      description: "A list of clusters the client can connect to, referenced by name from contexts.",
      items: closed({
        title: "Cluster entry",
        required: ["cluster", "name"],
        properties: {
          cluster,
          name: str("The nickname of this cluster, referenced by contexts via their `cluster` field."),
        },
      }),
    },
    contexts: {
      type: "array",
      description: "A list of named cluster/user/namespace tuples to switch between via `current-context`.",
      items: closed({
        title: "Context entry",
        required: ["context", "name"],
        properties: {
          context,
          name: str("The nickname of this context, usable as the top-level `current-context`."),
        },
      }),
    },
    "current-context": str("The name of the context to use by default. Must match a `contexts[].name` entry."),
    extensions: extensions(),
    kind: oneOf(["Config"], "The kind of this configuration object. Only `Config` exists."),
    preferences: closed({
      description: "General preferences for kubectl (mostly unused).",
      properties: {
        colors: bool("Whether kubectl output should use colors."),
        extensions: extensions(),
      },
    }),
    users: {
      type: "array",
      description: "A list of user credentials, referenced by name from contexts.",
      items: closed({
        title: "User entry",
        required: ["name"],
        properties: {
          name: str("The nickname of this user, referenced by contexts via their `user` field."),
          user,
        },
      }),
    },
  },
});
