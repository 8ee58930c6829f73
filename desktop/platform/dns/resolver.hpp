/// A DNS resolver that asks name servers itself (c-ares), bypassing the system's DNS
/// client: the servers of /etc/resolv.conf or explicit ones, IPv4 first and IPv6 only when
/// there is no IPv4 answer. Blocking: callers run it on the blocking pool. Any thread; each
/// lookup uses a resolver of its own.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace quelmar::dns {

struct ResolverOptions {
  /// "ip:port" entries; empty means the system resolver configuration.
  std::vector<std::string> servers;
  std::chrono::milliseconds time_limit{5000};
};

enum class FailureKind {
  create,     // the resolver could not be set up
  build,      // the configuration could not be applied
  timed_out,  // no answer within the limit
  no_record,  // the name servers say the name has no such record
  failed,     // any other lookup error
};

struct Failure {
  FailureKind kind;
  std::string message;
};

struct Address {
  bool ipv6 = false;
  std::string text;  // standard form, without brackets
};

/// The addresses in answer order: IPv4 ones, or IPv6 ones when the name has no IPv4 record.
tl::expected<std::vector<Address>, Failure> lookup_ipv4_then_ipv6(std::string_view host,
                                                                  const ResolverOptions& options = {});

}  // namespace quelmar::dns
