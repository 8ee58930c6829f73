#include "kubernetes/cluster_client.hpp"

namespace quelmar::cluster_client {

std::optional<RelayEndpoint> relay_endpoint(const kube::ClientConfig& config) {
  if (!config.proxy) return std::nullopt;
  const std::string_view url = config.proxy->url.expose();
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || url.substr(0, sep) != "socks5") return std::nullopt;
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.empty()) return std::nullopt;
  const auto at = authority.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view userinfo = authority.substr(0, at);
  const std::string_view endpoint = authority.substr(at + 1);
  const auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view user = userinfo.substr(0, colon);
  const std::string_view password = userinfo.substr(colon + 1);
  if (user != relay_user || password.empty()) return std::nullopt;
  auto parsed = kube::parse_proxy_url("socks5://" + std::string(endpoint));
  if (!parsed) return std::nullopt;
  RelayEndpoint out;
  out.host = parsed->host;
  out.port = parsed->port;
  out.username = std::string(user);
  out.password = SecretString(std::string(password));
  return out;
}

kube::KubeCallResult<std::shared_ptr<kube::Client>> relay_client(boost::asio::any_io_executor executor,
                                                                 kube::ClientConfig config,
                                                                 const RelayEndpoint& relay) {
  // The relay resolves the cluster's names; its credential comes through the options so
  // that it is used as written.
  kube::ProxyUrl proxy;
  proxy.scheme = kube::ProxyScheme::socks5h;
  proxy.host = relay.host;
  proxy.port = relay.port;
  if (config.proxy) proxy.url = config.proxy->url;
  config.proxy = std::move(proxy);
  kube::ClientOptions options;
  options.socks_username = relay.username;
  options.socks_password = relay.password;
  return kube::Client::create(std::move(executor), std::move(config), std::move(options));
}

kube::KubeCallResult<std::shared_ptr<kube::Client>> client_from_config(boost::asio::any_io_executor executor,
                                                                       kube::ClientConfig config) {
  if (auto relay = relay_endpoint(config)) return relay_client(std::move(executor), std::move(config), *relay);
  return kube::Client::create(std::move(executor), std::move(config));
}

}  // namespace quelmar::cluster_client
