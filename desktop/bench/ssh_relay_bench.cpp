// The SSH relay on its own for ssh_relay_bench.sh: trusts the bastion's key on first use,
// starts the SOCKS5 relay over one SSH connection with a private key, prints "port token",
// and runs until standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "proxies/socks_tunnel.hpp"
#include "proxies/ssh_host_key_trust.hpp"
#include "runtime/runtime.hpp"

int main(int argc, char** argv) {
  using namespace quelmar;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <ssh port> <user> <private key>\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::stoi(argv[1]));
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 4, .blocking_threads = 1}};
  rt.start();
  auto run = [&](auto make) {
    return asio::co_spawn(rt.context().get_executor(), std::move(make), asio::use_future).get();
  };
  ssh_host_key_trust::SshHostKeyTrust trust;
  auto store = ssh_host_key_trust::known_hosts_path();
  if (!store) return 1;
  auto seen = run([&] { return ssh_host_key_trust::inspect_ssh_host_key(trust, *store, "127.0.0.1", port); });
  if (!seen) {
    std::fprintf(stderr, "%s\n", seen.error().message().c_str());
    return 1;
  }
  if (seen->requires_confirmation) {
    auto approved = run([&] {
      return ssh_host_key_trust::trust_ssh_host_key(trust, *store, "127.0.0.1", port, seen->fingerprint,
                                                    seen->previous_fingerprint);
    });
    if (!approved) return 1;
  }
  socks_proxy::SocksProxyConfig config;
  config.ssh_host = "127.0.0.1";
  config.ssh_port = port;
  config.ssh_username = argv[2];
  config.ssh_private_key_path = argv[3];
  config.known_hosts_path = *store;
  config.host_key_trust = trust;
  config.use_proxy_dns = true;
  socks_proxy::SocksProxy relay(std::move(config), std::make_shared<socks_proxy::SshRelayCore>());
  auto started = run([&] { return relay.start(false); });
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().message().c_str());
    return 1;
  }
  std::cout << relay.bound_port() << ' ' << relay.credential()->token().expose() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  run([&] { return relay.stop(); });
  return 0;
}
