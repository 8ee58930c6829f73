/// The DNS fallback for cluster clients: when the system's name lookup of the API server's
/// host fails, the name servers are asked directly and the client configuration is pointed
/// at the address (keeping the host name for TLS). Also the failure-transition record that
/// keeps repeated failures out of the warning log. Runs inside the caller's async task.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/error.hpp"
#include "kube/client_config.hpp"

namespace quelmar::kubernetes {

/// 0 still healthy, 1 healthy again, 2 first failure, 3 repeated failure.
int record_probe_result(std::set<std::string>& failing, const std::string& key, bool succeeded);

namespace dns {

inline constexpr auto system_lookup_limit = std::chrono::seconds{5};
inline constexpr auto fallback_lookup_limit = std::chrono::seconds{5};

struct ResolveOptions {
  /// Set inside a connectivity probe whose previous probe of the same target failed:
  /// warnings become debug lines.
  bool repeated_probe_failure = false;
  /// Name servers for the fallback ("ip:port"); empty means the system resolver configuration.
  std::vector<std::string> fallback_servers;
};

std::string dns_failure_message(const std::string& host, bool no_record_found);

/// Leaves `config` unchanged, or points its server at the address the fallback found and
/// sets its TLS server name to the host name when it had none. Only for clusters without a
/// proxy-url.
boost::asio::awaitable<Result<void>> resolve_cluster_hostname(kube::ClientConfig& config, ResolveOptions options = {});

}  // namespace dns
}  // namespace quelmar::kubernetes
