/// For the keyring tests that run under with_secret_service.sh: which Secret Service the
/// wrapper set up for this run, and what the command-line client of the same service sees
/// (so a test knows an item lives in the daemon, not in its own process). Header-only.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quelmar::keyring::testing {

/// "live" (gnome-keyring-daemon), "none" (no bus, or no service on it), or "" outside the wrapper.
inline std::string peer() {
  const char* p = std::getenv("QUELMAR_KEYRING_PEER");
  return p == nullptr ? "" : p;
}

/// `secret-tool lookup service S account A`; the names must be shell-safe.
inline std::string secret_tool_lookup(const std::string& service, const std::string& account) {
  const std::string cmd = "secret-tool lookup service " + service + " account " + account;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "<popen failed>";
  std::string out;
  char buf[256];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace quelmar::keyring::testing
