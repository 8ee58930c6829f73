// The SSH relay on its own for ssh_relay_bench.sh: trusts the bastion's key on first use,
// starts the SOCKS5 relay over one SSH connection with a private key, prints "port token",
// and runs until standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "ssh_relay_start.hpp"

int main(int argc, char** argv) {
  using namespace quelmar;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <ssh port> <user> <private key>\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::stoi(argv[1]));
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 4, .blocking_threads = 1}};
  rt.start();
  auto relay = bench::start_ssh_relay(rt, port, argv[2], argv[3]);
  if (!relay) return 1;
  std::cout << relay->bound_port() << ' ' << relay->credential()->token().expose() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  bench::run_on(rt, [&] { return relay->stop(); });
  return 0;
}
