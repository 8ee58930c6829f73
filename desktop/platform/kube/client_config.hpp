/// The client configuration of one context, derived from a kubeconfig: server URL, TLS
/// material (files or decoded data), credentials, impersonation headers, proxy and
/// time-outs, as plain values. Loading files named here, running exec plugins and the
/// connections themselves are left to the request and network layers. Pure; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/secret_string.hpp"
#include "kube/kubeconfig.hpp"
#include "net/proxy.hpp"

namespace quelmar::kube {

/// The cluster's server as "scheme://host[:port][/base path]".
struct ServerUrl {
  std::string scheme;      // "https" or "http", lower case
  std::string host;        // an IPv6 address without its brackets
  std::uint16_t port = 0;  // 443 or 80 when the URL names none
  std::string base_path;   // "" or "/prefix", no trailing "/"
  /// scheme://host:port/base-path, with brackets around an IPv6 address.
  [[nodiscard]] std::string text() const;
};

/// The proxy-url as written, read by the network layer's one proxy URL reader.
using ProxyScheme = net::ProxyScheme;
using ProxyUrl = net::ProxyUrl;

/// How requests authenticate, in the order kubectl's client libraries pick it when a user
/// has several: auth-provider, user name and password, token, token file, exec plugin.
enum class AuthKind { none, auth_provider, basic, token, token_file, exec };

struct ClientConfig {
  std::string context_name;
  std::string cluster_name;
  std::string user_name;  // empty when the context names no user

  ServerUrl server;
  /// The context's namespace, or "default" when it has none (or an empty one).
  std::string default_namespace;

  // TLS. Data given inline wins over a file; files are absolute paths.
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_pem;
  std::optional<std::string> client_certificate_file;
  std::optional<std::string> client_certificate_pem;
  std::optional<std::string> client_key_file;
  std::optional<SecretString> client_key_pem;
  std::optional<std::string> tls_server_name;
  bool insecure_skip_tls_verify = false;
  bool disable_compression = false;

  std::optional<ProxyUrl> proxy;

  AuthKind auth = AuthKind::none;
  std::optional<SecretString> token;
  std::optional<std::string> token_file;
  std::optional<std::string> username;
  std::optional<SecretString> password;
  std::optional<AuthProviderConfig> auth_provider;
  /// The exec plugin, its command made absolute when it is a relative path.
  std::optional<ExecConfig> exec;
  /// The cluster's "client.authentication.k8s.io/exec" extension, for plugins that ask for
  /// cluster information.
  std::optional<yaml::Value> exec_cluster_config;

  /// Impersonate-User, Impersonate-Uid, Impersonate-Group and Impersonate-Extra-* headers.
  std::vector<std::pair<std::string, std::string>> headers;

  std::chrono::seconds connect_timeout{30};
  std::optional<std::chrono::seconds> read_timeout{std::chrono::seconds{295}};
  std::chrono::seconds write_timeout{295};
  bool retry_failed_requests = true;
};

/// Which context to derive; cluster and user override the ones the context names.
struct ClientConfigOptions {
  std::optional<std::string> context;  // the kubeconfig's current-context when absent
  std::optional<std::string> cluster;
  std::optional<std::string> user;
};

KubeResult<ClientConfig> client_config(const Kubeconfig& config, const ClientConfigOptions& options = {});

/// Parses a proxy-url; schemes http, https, socks5 and socks5h. The error names the
/// problem, never the URL.
KubeResult<ProxyUrl> parse_proxy_url(std::string_view url);

}  // namespace quelmar::kube
