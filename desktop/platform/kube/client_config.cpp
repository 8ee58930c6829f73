#include "kube/client_config.hpp"

#include <algorithm>
#include <charconv>

#include "base/digest.hpp"
#include "base/utf8.hpp"

namespace quelmar::kube {
namespace {

constexpr std::string_view exec_extension_name = "client.authentication.k8s.io/exec";

tl::unexpected<KubeconfigError> failure(std::string message) {
  std::string detail = message;
  return tl::unexpected(KubeconfigError{std::move(message), std::move(detail)});
}

std::string quote_name(std::string_view name) {
  return "'" + quote_outside_text(name) + "'";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

/// Standard Base64, padded; line breaks and blanks between the characters are ignored as
/// kubectl ignores them.
std::optional<std::string> decode_base64(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
    if (!ok) return std::nullopt;
    compact.push_back(c);
  }
  return digest::base64_decode(compact);
}

struct Authority {
  std::optional<std::string> userinfo;
  std::string host;
  std::optional<std::uint16_t> port;
};

/// "[userinfo@]host[:port]" with an IPv6 host in brackets.
std::optional<Authority> parse_authority(std::string_view text) {
  Authority out;
  if (const auto at = text.rfind('@'); at != std::string_view::npos) {
    out.userinfo = std::string(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(text.substr(1, close - 1));
    const auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else {
    const auto colon = text.rfind(':');
    if (colon != std::string_view::npos) {
      port = text.substr(colon + 1);
      text = text.substr(0, colon);
      if (port.empty()) return std::nullopt;
    }
    out.host = std::string(text);
  }
  if (out.host.empty()) return std::nullopt;
  for (char c : out.host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '?' || c == '#' || c == '@' || c == '[' || c == ']') {
      return std::nullopt;
    }
  }
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

struct SplitUrl {
  std::string scheme;
  std::string_view authority;
  std::string_view rest;  // path, query and fragment
};

std::optional<SplitUrl> split_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  SplitUrl out;
  out.scheme = lower(url.substr(0, sep));
  const auto after = url.substr(sep + 3);
  const auto end = after.find_first_of("/?#");
  out.authority = after.substr(0, end);
  out.rest = end == std::string_view::npos ? std::string_view{} : after.substr(end);
  return out;
}

KubeResult<ServerUrl> parse_server(std::string_view url, const std::string& cluster) {
  auto invalid = [&] {
    return failure("the server URL of cluster " + quote_name(cluster) + " is not a valid http or https URL");
  };
  const auto split = split_url(url);
  if (!split || (split->scheme != "https" && split->scheme != "http")) return invalid();
  const auto authority = parse_authority(split->authority);
  if (!authority) return invalid();
  if (authority->userinfo) {
    return failure("the server URL of cluster " + quote_name(cluster) + " must not carry a user name or password");
  }
  if (split->rest.find_first_of("?#") != std::string_view::npos) {
    return failure("the server URL of cluster " + quote_name(cluster) + " must not carry a query or fragment");
  }
  ServerUrl out;
  out.scheme = split->scheme;
  out.host = authority->host;
  out.port = authority->port.value_or(out.scheme == "https" ? 443 : 80);
  std::string_view path = split->rest;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  out.base_path = std::string(path);
  return out;
}

/// Header values must not be able to end the header or start another one.
bool is_safe_header_value(std::string_view v) {
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) return false;
  }
  return true;
}

bool is_header_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&'*+-.^_`|~").find(c) != std::string_view::npos;
}

/// The key of an Impersonate-Extra- header, percent-encoded the way the API server decodes it.
std::string header_key_escape(std::string_view key) {
  constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : key) {
    if (is_header_token_char(c)) {
      out.push_back(c);
    } else {
      const auto u = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(hex[u >> 4]);
      out.push_back(hex[u & 0xF]);
    }
  }
  return out;
}

KubeResult<std::vector<std::pair<std::string, std::string>>> impersonation_headers(const AuthInfo& user,
                                                                                   const std::string& name) {
  std::vector<std::pair<std::string, std::string>> out;
  if (user.impersonate && !user.impersonate->empty()) out.emplace_back("Impersonate-User", *user.impersonate);
  if (user.impersonate_uid && !user.impersonate_uid->empty())
    out.emplace_back("Impersonate-Uid", *user.impersonate_uid);
  if (user.impersonate_groups) {
    for (const auto& g : *user.impersonate_groups) out.emplace_back("Impersonate-Group", g);
  }
  if (user.impersonate_user_extra) {
    for (const auto& [key, values] : *user.impersonate_user_extra) {
      for (const auto& v : values) out.emplace_back("Impersonate-Extra-" + header_key_escape(key), v);
    }
  }
  for (const auto& [header, value] : out) {
    if (!is_safe_header_value(value)) {
      return failure("the impersonation settings of user " + quote_name(name) + " contain a control character");
    }
  }
  return out;
}

template <class Value>
bool present(const std::optional<Value>& v) {
  return v.has_value() && !v->empty();
}

}  // namespace

namespace {

/// host:port, with brackets around an IPv6 address.
std::string host_port(const std::string& host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

std::string ServerUrl::text() const {
  return scheme + "://" + host_port(host, port) + base_path;
}

namespace {

/// `subject` names the URL in the error ("the proxy-url of cluster 'a'").
KubeResult<ProxyUrl> parse_proxy(std::string_view url, const std::string& subject) {
  auto parsed = net::ProxyUrl::parse(url);
  if (parsed) return std::move(*parsed);
  const auto parts = net::read_url(url);
  if (parts && !net::proxy_scheme(parts->scheme)) {
    return failure(subject + " has an unsupported scheme (expected http, https, socks5 or socks5h)");
  }
  return failure(subject + " is not a valid URL");
}

}  // namespace

KubeResult<ProxyUrl> parse_proxy_url(std::string_view url) {
  return parse_proxy(url, "the proxy-url");
}

KubeResult<ClientConfig> client_config(const Kubeconfig& original, const ClientConfigOptions& options) {
  const Kubeconfig config = with_absolute_paths(original);
  ClientConfig out;

  if (options.context) {
    out.context_name = *options.context;
  } else if (present(config.current_context)) {
    out.context_name = *config.current_context;
  } else {
    return failure("the kubeconfig has no current context and no context was named");
  }
  const NamedContext* named_context = config.find_context(out.context_name);
  if (named_context == nullptr)
    return failure("context " + quote_name(out.context_name) + " was not found in the kubeconfig");
  if (!named_context->context) return failure("context " + quote_name(out.context_name) + " has no details");
  const Context& context = *named_context->context;

  out.cluster_name = options.cluster ? *options.cluster : context.cluster.value_or("");
  if (out.cluster_name.empty()) return failure("context " + quote_name(out.context_name) + " names no cluster");
  const NamedCluster* named_cluster = config.find_cluster(out.cluster_name);
  if (named_cluster == nullptr)
    return failure("cluster " + quote_name(out.cluster_name) + " was not found in the kubeconfig");
  const Cluster cluster = named_cluster->cluster.value_or(Cluster{});
  if (!present(cluster.server)) return failure("cluster " + quote_name(out.cluster_name) + " has no server");
  auto server = parse_server(*cluster.server, out.cluster_name);
  if (!server) return tl::unexpected(std::move(server.error()));
  out.server = std::move(*server);

  out.default_namespace = present(context.namespace_) ? *context.namespace_ : "default";

  if (present(cluster.certificate_authority_data)) {
    auto pem = decode_base64(*cluster.certificate_authority_data);
    if (!pem)
      return failure("certificate-authority-data of cluster " + quote_name(out.cluster_name) + " is not valid base64");
    out.ca_pem = std::move(*pem);
  } else if (present(cluster.certificate_authority)) {
    out.ca_file = cluster.certificate_authority;
  }
  if (present(cluster.tls_server_name)) out.tls_server_name = cluster.tls_server_name;
  out.insecure_skip_tls_verify = cluster.insecure_skip_tls_verify.value_or(false);
  out.disable_compression = cluster.disable_compression.value_or(false);
  if (present(cluster.proxy_url)) {
    auto proxy = parse_proxy(*cluster.proxy_url, "the proxy-url of cluster " + quote_name(out.cluster_name));
    if (!proxy) return tl::unexpected(std::move(proxy.error()));
    out.proxy = std::move(*proxy);
  }
  if (cluster.extensions && cluster.extensions->sequence() != nullptr) {
    for (const auto& ext : *cluster.extensions->sequence()) {
      const auto* m = ext.mapping();
      const yaml::Value* name = m != nullptr ? m->find("name") : nullptr;
      if (name != nullptr && name->as_string() != nullptr && *name->as_string() == exec_extension_name) {
        if (const yaml::Value* value = m->find("extension")) out.exec_cluster_config = *value;
        break;
      }
    }
  }

  out.user_name = options.user ? *options.user : context.user.value_or("");
  if (out.user_name.empty()) return out;
  const NamedAuthInfo* named_user = config.find_user(out.user_name);
  if (named_user == nullptr) return failure("user " + quote_name(out.user_name) + " was not found in the kubeconfig");
  if (!named_user->user) return out;
  const AuthInfo& user = *named_user->user;

  if (present(user.client_certificate_data)) {
    auto pem = decode_base64(*user.client_certificate_data);
    if (!pem) return failure("client-certificate-data of user " + quote_name(out.user_name) + " is not valid base64");
    out.client_certificate_pem = std::move(*pem);
  } else if (present(user.client_certificate)) {
    out.client_certificate_file = user.client_certificate;
  }
  if (present(user.client_key_data)) {
    auto pem = decode_base64(user.client_key_data->expose());
    if (!pem) return failure("client-key-data of user " + quote_name(out.user_name) + " is not valid base64");
    out.client_key_pem = SecretString(std::move(*pem));
  } else if (present(user.client_key)) {
    out.client_key_file = user.client_key;
  }

  if (present(user.token)) out.token = user.token;
  if (present(user.token_file)) out.token_file = user.token_file;
  if (present(user.username)) out.username = user.username;
  if (present(user.password)) out.password = user.password;
  out.auth_provider = user.auth_provider;
  out.exec = user.exec;
  if (out.auth_provider) {
    out.auth = AuthKind::auth_provider;
  } else if (out.username && out.password) {
    out.auth = AuthKind::basic;
  } else if (out.token) {
    out.auth = AuthKind::token;
  } else if (out.token_file) {
    out.auth = AuthKind::token_file;
  } else if (out.exec) {
    out.auth = AuthKind::exec;
  }

  auto headers = impersonation_headers(user, out.user_name);
  if (!headers) return tl::unexpected(std::move(headers.error()));
  out.headers = std::move(*headers);
  return out;
}

}  // namespace quelmar::kube
