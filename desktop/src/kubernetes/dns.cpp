/*
 * Resolves an API server's host name before a client connects, first through the system and then
 * by asking name servers directly. A system success leaves the configuration alone, while a
 * fallback success replaces the host with an address and fills in a missing TLS name. Both lookups
 * block, so they run through the runtime's blocking helper while the coroutine waits. A
 * process-wide set of failing hosts turns each system outcome into a transition code, which picks
 * the log level.
 */
#include "kubernetes/dns.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <mutex>

#include "dns/resolver.hpp"
#include "log/log.hpp"
#include "runtime/blocking.hpp"
#include "runtime/race.hpp"

namespace quelmar::kubernetes {

// Membership in the set is the whole state, so two failures and two successes in a row give 2, 3,
// 1, 0. The function takes no lock, so a shared set has to be locked by the caller.
int record_probe_result(std::set<std::string>& failing, const std::string& key, bool succeeded) {
  const bool was_failing = failing.count(key) > 0;
  if (succeeded) {
    if (!was_failing) return 0;
    failing.erase(key);
    return 1;
  }
  if (was_failing) return 3;
  failing.insert(key);
  return 2;
}

namespace dns {
namespace {

constexpr std::string_view log_target = "quelmar_ide_lib::kubernetes::dns";

struct FailingHosts {
  std::mutex lock;
  std::set<std::string> hosts;
};

// A function-local static gives one record for the process, so a failure seen through one client
// configuration quiets the repeat seen through another.
FailingHosts& system_dns_failing() {
  static FailingHosts f;
  return f;
}

// inet_pton returns 1 only for a complete literal without brackets: fd00::1 matches, [fd00::1]
// doesn't.
bool is_ip_address(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

enum class SystemLookup { resolved, failed, empty };

SystemLookup system_lookup(const std::string& host, const std::string& port) {
  addrinfo hints{};
  // Asking for one socket type avoids a separate entry per type for each address. The family stays
  // unspecified, so IPv4 and IPv6 both count.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &result);
  if (rc != 0) return SystemLookup::failed;
  const bool any = result != nullptr;
  ::freeaddrinfo(result);
  return any ? SystemLookup::resolved : SystemLookup::empty;
}

}  // namespace

std::string dns_failure_message(const std::string& host, bool no_record_found) {
  if (no_record_found) {
    return "Can't resolve '" + host +
           "': no DNS record found. Check the server address in the kubeconfig; a private cluster may need its VPN "
           "or private DNS.";
  }
  return "Can't resolve '" + host + "': the DNS lookup failed. Check the network connection and DNS settings.";
}

boost::asio::awaitable<Result<void>> resolve_cluster_hostname(kube::ClientConfig& config, ResolveOptions options) {
  // A copy, because config.server.host is overwritten below while the original name is still
  // needed for TLS.
  const std::string host = config.server.host;
  if (host.empty()) co_return Result<void>{};
  if (is_ip_address(host)) {
    log::debug(log_target, "Cluster URL is already an IP address, skipping DNS resolution");
    co_return Result<void>{};
  }
  const std::string port = std::to_string(config.server.port);

  // The lambda is named before the co_await: g++ 12 destroys captures of a temporary twice.
  auto lookup = [host, port] { return system_lookup(host, port); };
  auto step = runtime::blocking(std::move(lookup));
  // getaddrinfo can't be interrupted, so it may outlast the limit. The lambda holds its own host
  // and port for that reason.
  auto outcome = co_await runtime::with_timeout(std::move(step), system_lookup_limit);
  std::string failure;
  if (!outcome) {
    failure = "Standard DNS timed out, trying fallback resolver";
  } else if (*outcome == SystemLookup::failed) {
    failure = "Standard DNS failed, trying fallback resolver";
  } else if (*outcome == SystemLookup::empty) {
    failure = "Standard DNS returned no addresses, trying fallback resolver";
  }
  int code = 0;
  {
    auto& f = system_dns_failing();
    // The scope ends before the next co_await: a mutex must not be held over a suspension, since
    // the coroutine may resume on another thread.
    std::lock_guard g(f.lock);
    code = record_probe_result(f.hosts, host, failure.empty());
  }
  if (failure.empty()) co_return Result<void>{};
  const bool quiet = options.repeated_probe_failure || code == 3;
  log::log(log_target, quiet ? log::Level::debug : log::Level::warn, "{}", failure);

  quelmar::dns::ResolverOptions resolver;
  resolver.servers = options.fallback_servers;
  // The resolver enforces this limit itself, so the fallback isn't wrapped in with_timeout as the
  // system lookup is.
  resolver.time_limit = fallback_lookup_limit;
  auto fallback = [host, resolver] { return quelmar::dns::lookup_ipv4_then_ipv6(host, resolver); };
  auto answer = co_await runtime::blocking(std::move(fallback));
  if (!answer) {
    switch (answer.error().kind) {
      case quelmar::dns::FailureKind::create:
        co_return fail(QuelmarError::other("Failed to create fallback DNS resolver: " + answer.error().message));
      case quelmar::dns::FailureKind::build:
        co_return fail(QuelmarError::other("Failed to build fallback DNS resolver: " + answer.error().message));
      case quelmar::dns::FailureKind::timed_out:
        log::log(log_target, options.repeated_probe_failure ? log::Level::debug : log::Level::warn,
                 "DNS resolution timed out for cluster hostname");
        co_return fail(QuelmarError::kubernetes("DNS resolution timed out after " +
                                                std::to_string(fallback_lookup_limit.count()) +
                                                "s (name server unreachable)"));
      case quelmar::dns::FailureKind::no_record: co_return fail(QuelmarError::other(dns_failure_message(host, true)));
      case quelmar::dns::FailureKind::failed: co_return fail(QuelmarError::other(dns_failure_message(host, false)));
    }
  }
  if (answer->empty()) {
    co_return fail(QuelmarError::kubernetes("Fallback DNS returned no addresses for '" + host + "'"));
  }
  const quelmar::dns::Address* chosen = &answer->front();
  for (const auto& a : *answer) {
    if (!a.ipv6) {
      chosen = &a;
      break;
    }
  }
  log::log(log_target, code == 3 ? log::Level::debug : log::Level::info,
           "Fallback DNS resolved hostname (bypassing system DNS client)");
  config.server.host = chosen->text;
  // Without this, the certificate would be checked against the bare address. A name that was
  // already configured stays.
  if (!config.tls_server_name) config.tls_server_name = host;
  co_return Result<void>{};
}

}  // namespace dns
}  // namespace quelmar::kubernetes
