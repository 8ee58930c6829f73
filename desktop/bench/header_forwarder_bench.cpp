// 256 MB through the header forwarder and tinyproxy beside the same transfer through
// tinyproxy alone, to a plain loopback sink, in alternating rounds so that a busy machine
// slows both alike. A third transfer in each round goes through a bare hop in front of
// tinyproxy (two threads splicing socket to socket, nothing else), for comparison.
// Prints the median rates, the median of the rounds' ratios and this process's peak RSS (the
// forwarder runs in it). The first argument is the number of rounds (7).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "net/test_peers.hpp"
#include "proxies/http_header_proxy.hpp"
#include "runtime/runtime.hpp"
#include "testing/run_coroutine.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace quelmar;

namespace {

constexpr std::size_t total = 256u << 20;

/// Accepts connections and discards what they send; answers "k" after `total` bytes.
void sink(tcp::acceptor& acceptor) {
  for (;;) {
    tcp::socket s(acceptor.get_executor());
    boost::system::error_code ec;
    acceptor.accept(s, ec);
    if (ec) return;
    std::thread([s = std::move(s)]() mutable {
      std::array<char, 65536> buf{};
      std::size_t got = 0;
      boost::system::error_code ec2;
      while (got < total) {
        const auto n = s.read_some(asio::buffer(buf), ec2);
        if (ec2) return;
        got += n;
      }
      asio::write(s, asio::buffer("k", 1), ec2);
    }).detach();
  }
}

/// Seconds to push `total` bytes through the proxy at `port` (CONNECT with `auth`).
double transfer(std::uint16_t proxy_port, std::uint16_t sink_port, const std::string& auth) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), proxy_port});
  const std::string target = "127.0.0.1:" + std::to_string(sink_port);
  std::string head = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!auth.empty()) head += "Proxy-Authorization: " + auth + "\r\n";
  head += "\r\n";
  asio::write(s, asio::buffer(head));
  std::string reply;
  char c = 0;
  while (!reply.ends_with("\r\n\r\n")) {
    asio::read(s, asio::buffer(&c, 1));
    reply.push_back(c);
  }
  if (reply.find(" 200") == std::string::npos) {
    std::fprintf(stderr, "CONNECT refused: %s\n", reply.c_str());
    std::exit(1);
  }
  std::vector<char> chunk(65536, 'x');
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t sent = 0; sent < total; sent += chunk.size()) asio::write(s, asio::buffer(chunk));
  asio::read(s, asio::buffer(&c, 1));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// A reference hop with nothing in it: accepts on `acceptor`, connects to `to_port` and moves
/// the bytes with two blocking threads splicing through pipes.
void plain_hop(tcp::acceptor& acceptor, std::uint16_t to_port) {
  for (;;) {
    tcp::socket c(acceptor.get_executor());
    boost::system::error_code ec;
    acceptor.accept(c, ec);
    if (ec) return;
    auto u = std::make_shared<tcp::socket>(acceptor.get_executor());
    u->connect({asio::ip::make_address("127.0.0.1"), to_port});
    auto cs = std::make_shared<tcp::socket>(std::move(c));
    const auto move = [](int from, int to) {
      int fds[2];
      if (::pipe(fds) != 0) return;
      (void)::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
      for (;;) {
        ssize_t n = ::splice(from, nullptr, fds[1], nullptr, 1 << 20, SPLICE_F_MOVE);
        if (n <= 0) break;
        while (n > 0) {
          const ssize_t m = ::splice(fds[0], nullptr, to, nullptr, static_cast<std::size_t>(n), SPLICE_F_MOVE);
          if (m <= 0) return;
          n -= m;
        }
      }
      ::shutdown(to, SHUT_WR);
    };
    std::thread([cs, u, move] { move(cs->native_handle(), u->native_handle()); }).detach();
    std::thread([cs, u, move] { move(u->native_handle(), cs->native_handle()); }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  asio::io_context sink_io;
  tcp::acceptor acceptor(sink_io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto sink_port = acceptor.local_endpoint().port();
  std::thread(sink, std::ref(acceptor)).detach();

  auto tinyproxy_peer = std::make_unique<net::testing::TinyProxy>("");
  auto& tinyproxy = *tinyproxy_peer;
  if (!tinyproxy.ready()) {
    std::fprintf(stderr, "tinyproxy did not start\n");
    return 1;
  }
  runtime::Runtime rt;
  rt.start();
  http_header_proxy::HttpHeaderProxyState state;
  std::vector<http_header_proxy::ProxyHeaderInput> headers;
  headers.push_back({"X-Bench", SecretString::copy_of("1")});
  const std::string server = "https://127.0.0.1:" + std::to_string(sink_port);
  auto url = test_support::run_coroutine(rt.context().get_executor(), [&] {
    return http_header_proxy::start_header_proxy(state, std::move(headers), server, "http://" + tinyproxy.address());
  });
  if (!url) {
    std::fprintf(stderr, "%s\n", url.error().message().c_str());
    return 1;
  }
  asio::io_context hop_io;
  tcp::acceptor hop(hop_io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto hop_port = hop.local_endpoint().port();
  std::thread(plain_hop, std::ref(hop), tinyproxy.port).detach();
  const std::string auth(state.proxy->config()->credential->basic_authorization().expose());
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  std::vector<double> alone, through, ratio, hopped, hop_ratio;
  for (int i = 0; i < rounds; ++i) {
    alone.push_back(transfer(tinyproxy.port, sink_port, ""));
    through.push_back(transfer(state.proxy->port(), sink_port, auth));
    ratio.push_back(alone.back() / through.back());
    hopped.push_back(transfer(hop_port, sink_port, ""));
    hop_ratio.push_back(alone.back() / hopped.back());
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const double mb = static_cast<double>(total) / (1u << 20);
  std::printf("rounds:                     %d of %.0f MB each way\n", rounds, mb);
  std::printf("tinyproxy alone:            %.0f MB/s (median)\n", mb / median(alone));
  std::printf("forwarder + tinyproxy:      %.0f MB/s (median)\n", mb / median(through));
  std::printf("ratio:                      %.2fx (median of the rounds; lowest %.2fx, highest %.2fx)\n", median(ratio),
              *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()));
  std::printf("plain hop + tinyproxy:      %.0f MB/s (median), ratio %.2fx (median of the rounds)\n",
              mb / median(hopped), median(hop_ratio));
  std::printf("peak RSS of this process:   %ld kB (sink and client included)\n", usage.ru_maxrss);
  test_support::run_coroutine(rt.context().get_executor(), [&] { return http_header_proxy::stop_header_proxy(state); });
  tinyproxy_peer.reset();  // _Exit below runs no destructor
  std::fflush(stdout);
  std::_Exit(0);
}
