/// Turns a finished client configuration into a cluster client. A proxy-url that names the
/// system's own SOCKS5 relay (socks5://quelmar:TOKEN@host:port) gets a client that signs in
/// at the relay with that user name and token and hands the cluster's host names to it
/// unresolved; every other configuration goes to the API client's own construction. The
/// relay itself lives elsewhere. Synchronous and stateless; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "base/secret_string.hpp"
#include "kube/client.hpp"
#include "kube/client_config.hpp"

namespace quelmar::cluster_client {

/// The user name the local relay expects.
inline constexpr std::string_view relay_user = "quelmar";

/// Where the local relay listens and the credential it demands.
struct RelayEndpoint {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  SecretString password;  // as written in the proxy-url, not percent-decoded
};

/// The relay named by the configuration's proxy-url: scheme exactly "socks5", user name
/// `quelmar` (case-sensitive), a non-empty password (everything after the first ":" of the
/// user-info) and a valid endpoint after the first "@". Nothing for any other proxy-url.
std::optional<RelayEndpoint> relay_endpoint(const kube::ClientConfig& config);

/// A client whose connections go through the relay at `relay`, authenticated there with
/// its user name and password (RFC 1929); the configuration's own proxy-url is not used.
kube::KubeCallResult<std::shared_ptr<kube::Client>> relay_client(boost::asio::any_io_executor executor,
                                                                 kube::ClientConfig config, const RelayEndpoint& relay);

/// relay_client when the proxy-url names the relay, else the API client's own construction.
kube::KubeCallResult<std::shared_ptr<kube::Client>> client_from_config(boost::asio::any_io_executor executor,
                                                                       kube::ClientConfig config);

}  // namespace quelmar::cluster_client
