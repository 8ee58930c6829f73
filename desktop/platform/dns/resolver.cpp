/*
 * Resolves a name through a c-ares channel that is created for one lookup and destroyed with it.
 * lookup_ipv4_then_ipv6 sets the channel up, then runs up to two queries in turn, both against one
 * deadline. Channel::query drives the sockets itself with select, and c-ares reports back through
 * on_host, which fills the caller's Outcome and ends the loop. Status codes that end a lookup
 * without success become a Failure through failure_of.
 */
#include "dns/resolver.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/select.h>

#include <mutex>

namespace quelmar::dns {
namespace {

struct Outcome {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<Address> addresses;
};

// c-ares calls this from within ares_gethostbyname, ares_process or ares_cancel, so it runs on the
// querying thread and needs no lock. done is set ahead of the early return, since a failed query
// must end the loop too.
void on_host(void* arg, int status, int /*timeouts*/, hostent* host) {
  auto* out = static_cast<Outcome*>(arg);
  out->done = true;
  out->status = status;
  if (status != ARES_SUCCESS || host == nullptr) return;
  for (char** p = host->h_addr_list; p != nullptr && *p != nullptr; ++p) {
    char buf[INET6_ADDRSTRLEN];
    if (inet_ntop(host->h_addrtype, *p, buf, sizeof buf) != nullptr) {
      out->addresses.push_back(Address{host->h_addrtype == AF_INET6, buf});
    }
  }
}

class Channel {
 public:
  ~Channel() {
    if (m_ready) ares_destroy(m_channel);
  }

  tl::expected<void, Failure> init(const ResolverOptions& options) {
    // The static once_flag makes concurrent first lookups initialise the library once; later ones
    // reuse the stored status.
    static std::once_flag library_once;
    static int library_status = ARES_SUCCESS;
    std::call_once(library_once, [] { library_status = ares_library_init(ARES_LIB_INIT_ALL); });
    if (library_status != ARES_SUCCESS)
      return tl::unexpected(Failure{FailureKind::create, ares_strerror(library_status)});

    ares_options opts{};
    int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS;
    // Milliseconds for a try, at most 2000: a limit of 5000 gives 2000, one of 300 gives 300.
    opts.timeout = static_cast<int>(std::min<long long>(options.time_limit.count(), 2000));
    opts.tries = 3;
    char lookups[] = "b";  // name servers only, not /etc/hosts
    opts.lookups = lookups;
    const int status = ares_init_options(&m_channel, &opts, mask);
    if (status != ARES_SUCCESS) return tl::unexpected(Failure{FailureKind::create, ares_strerror(status)});
    // Set before the servers are applied, so that the destructor also frees the channel when they
    // are rejected.
    m_ready = true;
    if (!options.servers.empty()) {
      std::string csv;
      for (const auto& s : options.servers) {
        if (!csv.empty()) csv += ',';
        csv += s;
      }
      const int set = ares_set_servers_ports_csv(m_channel, csv.c_str());
      if (set != ARES_SUCCESS) return tl::unexpected(Failure{FailureKind::build, ares_strerror(set)});
    }
    return {};
  }

  // Runs one query for `family` until it answers or the deadline passes.
  bool query(const std::string& host, int family, Outcome& out, std::chrono::steady_clock::time_point deadline) {
    ares_gethostbyname(m_channel, host.c_str(), family, on_host, &out);
    while (!out.done) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        ares_cancel(m_channel);  // completes the query with ARES_ECANCELLED
        return false;
      }
      fd_set readers, writers;
      FD_ZERO(&readers);
      FD_ZERO(&writers);
      const int nfds = ares_fds(m_channel, &readers, &writers);
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
      timeval max{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
      timeval tv{};
      // Gives the earlier of the next c-ares retry and the deadline, so select wakes for either.
      timeval* wait = ares_timeout(m_channel, &max, &tv);
      ::select(nfds, &readers, &writers, nullptr, wait);
      ares_process(m_channel, &readers, &writers);
    }
    return true;
  }

 private:
  ares_channel m_channel{};
  bool m_ready = false;
};

Failure failure_of(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA: return {FailureKind::no_record, ares_strerror(status)};
    case ARES_ETIMEOUT: return {FailureKind::timed_out, ares_strerror(status)};
    default: return {FailureKind::failed, ares_strerror(status)};
  }
}

}  // namespace

tl::expected<std::vector<Address>, Failure> lookup_ipv4_then_ipv6(std::string_view host,
                                                                  const ResolverOptions& options) {
  Channel channel;
  if (auto ready = channel.init(options); !ready) return tl::unexpected(ready.error());
  // A string_view need not end in a null, which c_str() must supply.
  const std::string name(host);
  const auto deadline = std::chrono::steady_clock::now() + options.time_limit;

  Outcome v4;
  if (!channel.query(name, AF_INET, v4, deadline)) return tl::unexpected(Failure{FailureKind::timed_out, "timed out"});
  if (v4.status == ARES_SUCCESS && !v4.addresses.empty()) return v4.addresses;
  // Just a missing record leads on to IPv6; a refusal or timeout ends the lookup here, as it says
  // nothing about the records.
  if (v4.status != ARES_SUCCESS && v4.status != ARES_ENODATA && v4.status != ARES_ENOTFOUND) {
    return tl::unexpected(failure_of(v4.status));
  }
  Outcome v6;
  if (!channel.query(name, AF_INET6, v6, deadline)) return tl::unexpected(Failure{FailureKind::timed_out, "timed out"});
  if (v6.status != ARES_SUCCESS) return tl::unexpected(failure_of(v6.status));
  return v6.addresses;
}

}  // namespace quelmar::dns
