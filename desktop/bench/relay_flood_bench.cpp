// The two loopback relays under a connection flood, for relay_flood_bench.sh. Two modes:
//   relays <ssh port> <user> <private key> <api server url> <upstream proxy url>
//     starts the SOCKS5 relay over the bastion (trusting its key on first use) and the header
//     forwarder towards the upstream proxy, prints "socks_port socks_token forwarder_url" and
//     runs until standard input closes;
//   flood <port> <connections per second, 0 = as fast as it can> <seconds>
//     opens connections to 127.0.0.1:port that never send a byte, from 127.0.0.1 to
//     127.0.0.250 in turn, keeps the newest few thousand open, and prints how many it opened.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "proxies/http_header_proxy.hpp"
#include "ssh_relay_start.hpp"

namespace {

using namespace quelmar;
using Clock = std::chrono::steady_clock;

constexpr std::size_t flood_held = 4000;  // connections the flooder keeps open at once
constexpr int first_source = 1;
constexpr int last_source = 250;

volatile std::sig_atomic_t interrupted = 0;

int run_relays(char** argv) {
  const auto port = static_cast<std::uint16_t>(std::stoi(argv[2]));
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 4, .blocking_threads = 1}};
  rt.start();
  auto relay = bench::start_ssh_relay(rt, port, argv[3], argv[4]);
  if (!relay) return 1;
  http_header_proxy::HttpHeaderProxyState forwarders;
  auto forwarder = bench::run_on(rt, [&] {
    return http_header_proxy::start_header_proxy(forwarders, {}, std::string(argv[5]), std::string(argv[6]));
  });
  if (!forwarder) {
    std::fprintf(stderr, "%s\n", forwarder.error().message().c_str());
    return 1;
  }
  std::cout << relay->bound_port() << ' ' << relay->credential()->token().expose() << ' ' << *forwarder << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  bench::run_on(rt, [&] { return http_header_proxy::stop_header_proxy(forwarders); });
  bench::run_on(rt, [&] { return relay->stop(); });
  return 0;
}

int run_flood(char** argv) {
  const auto port = static_cast<std::uint16_t>(std::stoi(argv[2]));
  const double rate = std::stod(argv[3]);
  const auto length = std::chrono::duration<double>(std::stod(argv[4]));
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_port = htons(port);
  relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::deque<int> held;
  std::size_t opened = 0;
  std::size_t failed = 0;
  int source = first_source;
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::duration_cast<Clock::duration>(length);
  std::signal(SIGINT, [](int) { interrupted = 1; });
  for (auto now = begin; now < end && interrupted == 0; now = Clock::now()) {
    if (rate > 0) {
      const auto due = begin + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(opened + failed) / rate));
      if (due > now) std::this_thread::sleep_until(due);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ++failed;
      if (!held.empty()) {
        ::close(held.front());
        held.pop_front();
      }
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl((127u << 24) | static_cast<unsigned>(source));
    source = source == last_source ? first_source : source + 1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&relay), sizeof relay) != 0 && errno != EINPROGRESS)) {
      ::close(fd);
      ++failed;
      continue;
    }
    ++opened;
    held.push_back(fd);
    if (held.size() > flood_held) {
      ::close(held.front());
      held.pop_front();
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  for (const int fd : held) ::close(fd);
  std::printf("flood: %zu connections in %.1f s (%.0f/s), %zu failed\n", opened, seconds,
              static_cast<double>(opened) / seconds, failed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "relays" && argc == 7) return run_relays(argv);
  if (mode == "flood" && argc == 5) return run_flood(argv);
  std::fprintf(stderr,
               "usage: %s relays <ssh port> <user> <key> <api server url> <upstream proxy url>\n"
               "       %s flood <port> <per second, 0 = flat out> <seconds>\n",
               argv[0], argv[0]);
  return 2;
}
