/// For the relay benches: starts the SOCKS5 relay over one SSH connection to a loopback
/// bastion with a private key, trusting the bastion's key on first use. Runs each step on the
/// given runtime and waits for it; prints the failure to standard error and gives null.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "proxies/socks_tunnel.hpp"
#include "proxies/ssh_host_key_trust.hpp"
#include "runtime/runtime.hpp"

namespace quelmar::bench {

/// Runs one coroutine on the runtime and waits for its result.
template <class Make>
auto run_on(runtime::Runtime& rt, Make make) {
  return asio::co_spawn(rt.context().get_executor(), std::move(make), asio::use_future).get();
}

inline std::unique_ptr<socks_proxy::SocksProxy> start_ssh_relay(runtime::Runtime& rt, std::uint16_t port,
                                                                std::string user, std::string key) {
  ssh_host_key_trust::SshHostKeyTrust trust;
  auto store = ssh_host_key_trust::known_hosts_path();
  if (!store) return nullptr;
  auto seen = run_on(rt, [&] { return ssh_host_key_trust::inspect_ssh_host_key(trust, *store, "127.0.0.1", port); });
  if (!seen) {
    std::fprintf(stderr, "%s\n", seen.error().message().c_str());
    return nullptr;
  }
  if (seen->requires_confirmation) {
    auto approved = run_on(rt, [&] {
      return ssh_host_key_trust::trust_ssh_host_key(trust, *store, "127.0.0.1", port, seen->fingerprint,
                                                    seen->previous_fingerprint);
    });
    if (!approved) return nullptr;
  }
  socks_proxy::SocksProxyConfig config;
  config.ssh_host = "127.0.0.1";
  config.ssh_port = port;
  config.ssh_username = std::move(user);
  config.ssh_private_key_path = std::move(key);
  config.known_hosts_path = *store;
  config.host_key_trust = trust;
  config.use_proxy_dns = true;
  auto relay =
      std::make_unique<socks_proxy::SocksProxy>(std::move(config), std::make_shared<socks_proxy::SshRelayCore>());
  auto started = run_on(rt, [&] { return relay->start(false); });
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().message().c_str());
    return nullptr;
  }
  return relay;
}

}  // namespace quelmar::bench
