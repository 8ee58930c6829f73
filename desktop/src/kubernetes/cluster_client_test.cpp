// Which proxy-urls count as the local relay's, and the relay client against microsocks
// in the relay's place (plus a recording SOCKS5 peer that shows what the relay is
// sent); the DNS fallback with dnsmasq in front of the client. Live* suites start peers.
#include "kubernetes/cluster_client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

#include "base/unique_fd.hpp"
#include "dns/test_dnsmasq.hpp"
#include "kubernetes/dns.hpp"
#include "net/test_peers.hpp"
#include "runtime/runtime.hpp"
#include "server.hpp"

namespace quelmar::cluster_client {
namespace {

namespace fa = fake_apiserver;
namespace asio = boost::asio;
using ::testing::HasSubstr;
using Json = nlohmann::json;
using namespace std::chrono_literals;

kube::ClientConfig with_proxy(const std::string& url) {
  kube::ClientConfig c;
  c.server = kube::ServerUrl{"https", "10.0.0.1", 6443, ""};
  c.proxy = kube::parse_proxy_url(url).value();
  return c;
}

TEST(ClusterClient, OnlyTheRelaysOwnProxyUrlIsTakenForTheRelay) {
  struct Case {
    std::string url;
    std::optional<std::string> password;  // the relay's, when the url is the relay's
    std::string host = "127.0.0.1";
    std::uint16_t port = 41080;
  };
  const std::vector<Case> cases = {
      {"socks5://quelmar:0123abcd@127.0.0.1:41080", "0123abcd"},
      {"socks5://quelmar:0123abcd@127.0.0.1:41080/", "0123abcd"},
      {"socks5://quelmar:a:b%41c@127.0.0.1:41080", "a:b%41c"},  // whole, as written
      {"socks5://quelmar:t@[::1]:41080", "t", "::1"},
      {"socks5://quelmar:t@localhost", "t", "localhost", 1080},
      {"socks5h://quelmar:0123abcd@127.0.0.1:41080", std::nullopt},
      {"SOCKS5://quelmar:0123abcd@127.0.0.1:41080", std::nullopt},
      {"socks5://Quelmar:0123abcd@127.0.0.1:41080", std::nullopt},
      {"socks5://quelmar:@127.0.0.1:41080", std::nullopt},
      {"socks5://quelmar@127.0.0.1:41080", std::nullopt},
      {"socks5://127.0.0.1:41080", std::nullopt},
      {"socks5://other:0123abcd@127.0.0.1:41080", std::nullopt},
      {"http://quelmar:0123abcd@127.0.0.1:41080", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto relay = relay_endpoint(with_proxy(c.url));
    ASSERT_EQ(relay.has_value(), c.password.has_value());
    if (!relay) continue;
    EXPECT_EQ(relay->username, "quelmar");
    EXPECT_EQ(relay->password.expose(), *c.password);
    EXPECT_EQ(relay->host, c.host);
    EXPECT_EQ(relay->port, c.port);
  }
  EXPECT_FALSE(relay_endpoint(kube::ClientConfig{}));

  // A password with "@" leaves an endpoint that still reads as a URL; its host and port count.
  auto odd = relay_endpoint(with_proxy("socks5://quelmar:a@b@127.0.0.1:41080"));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->password.expose(), "a");
  EXPECT_EQ(odd->port, 41080);
}

TEST(ClusterClient, RelayClientKeepsTheProfilesTimeouts) {
  asio::io_context io;
  kube::ClientConfig config = with_proxy("socks5://quelmar:tok@127.0.0.1:41080");
  config.read_timeout.reset();  // a followed log stream's profile
  auto client = client_from_config(io.get_executor(), config);
  ASSERT_TRUE(client) << client.error().text;
  const auto& built = (*client)->config();
  EXPECT_FALSE(built.read_timeout);
  EXPECT_EQ(built.connect_timeout, 30s);
  EXPECT_EQ(built.write_timeout, 295s);
  ASSERT_TRUE(built.proxy);
  EXPECT_EQ(built.proxy->scheme, kube::ProxyScheme::socks5h);  // names go to the relay
}

class LiveClusterClient : public ::testing::Test {
 protected:
  LiveClusterClient() : server(options()) {
    rt.start();
    server.route("GET", "/version",
                 [](const fa::RecordedRequest&) { return fa::Reply::json(R"({"gitVersion":"v1"})"); });
  }
  static fa::ServerOptions options() {
    fa::ServerOptions o;
    o.auth.tokens["tok"] = fa::Identity{"alice", {}};
    return o;
  }
  kube::ClientConfig config(const std::string& host, std::optional<std::string> proxy_url) const {
    kube::ClientConfig c;
    c.server = kube::ServerUrl{"https", host, server.port(), ""};
    c.ca_pem = server.ca().cert_pem();
    c.auth = kube::AuthKind::token;
    c.token = SecretString("tok");
    c.connect_timeout = 5s;
    if (proxy_url) c.proxy = kube::parse_proxy_url(*proxy_url).value();
    return c;
  }
  kube::KubeCallResult<Json> version(kube::ClientConfig c) {
    auto client = client_from_config(rt.make_strand(), std::move(c));
    if (!client) return tl::unexpected(client.error());
    auto future = rt.spawn(
        [&]() -> asio::awaitable<kube::KubeCallResult<Json>> {
          std::string path = "/version";
          co_return co_await (*client)->get_path(std::move(path));
        },
        asio::use_future);
    if (future.wait_for(30s) != std::future_status::ready) std::abort();
    return future.get();
  }

  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  fa::FakeApiServer server;
};

TEST_F(LiveClusterClient, RelayStackSignsInWithTheTokenAsWritten) {
  // A token with ":" and a percent sign: read as written it is right, decoded it is not.
  const std::string token = "a:b%41c";
  net::testing::MicroSocks relay("quelmar", token);
  ASSERT_TRUE(relay.ready()) << "microsocks is needed for this test (Debian package microsocks)";
  auto ok = version(config("127.0.0.1", "socks5://quelmar:" + token + "@" + relay.address()));
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ((*ok)["gitVersion"], "v1");
  EXPECT_EQ(server.requests().at(0).identity->user, "alice");

  // socks5h is no relay url: the API client decodes the user-info and the relay refuses it.
  auto other = version(config("127.0.0.1", "socks5h://quelmar:" + token + "@" + relay.address()));
  ASSERT_FALSE(other);
  ASSERT_TRUE(other.error().transport);
  EXPECT_THAT(other.error().transport->to_string(), HasSubstr("SOCKS error"));
}

/// A SOCKS5 peer that takes one connection, records the login and the connect request,
/// and refuses it (host unreachable).
class RecordingSocks {
 public:
  RecordingSocks() {
    m_listen = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listen.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(m_listen.get(), 1);
    socklen_t len = sizeof addr;
    ::getsockname(m_listen.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { serve(); });
  }
  ~RecordingSocks() {
    ::shutdown(m_listen.get(), SHUT_RDWR);
    m_thread.join();
  }

  std::uint16_t port = 0;
  std::string user, password, host;
  int address_type = 0;
  unsigned target_port = 0;

 private:
  static bool read_exact(int fd, std::string& into, std::size_t n) {
    into.assign(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd, into.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  static auto byte(const std::string& s, std::size_t i) { return static_cast<unsigned char>(s.at(i)); }

  void serve() {
    UniqueFd conn(::accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return;
    const int fd = conn.get();
    std::string b;
    if (!read_exact(fd, b, 2) || !read_exact(fd, b, byte(b, 1))) return;
    ::send(fd, "\x05\x02", 2, MSG_NOSIGNAL);
    if (!read_exact(fd, b, 2) || !read_exact(fd, user, byte(b, 1)) || !read_exact(fd, b, 1) ||
        !read_exact(fd, password, byte(b, 0)))
      return;
    ::send(fd, "\x01\x00", 2, MSG_NOSIGNAL);
    if (!read_exact(fd, b, 4)) return;
    address_type = byte(b, 3);
    if (address_type == 3) {
      if (!read_exact(fd, b, 1) || !read_exact(fd, host, byte(b, 0))) return;
    } else if (!read_exact(fd, host, address_type == 1 ? 4 : 16)) {
      return;
    }
    if (!read_exact(fd, b, 2)) return;
    target_port = byte(b, 0) * 256u + byte(b, 1);
    ::send(fd, "\x05\x04\x00\x01\x00\x00\x00\x00\x00\x00", 10, MSG_NOSIGNAL);
  }

  UniqueFd m_listen;
  std::thread m_thread;
};

TEST_F(LiveClusterClient, TheRelayIsSentTheClusterNameUnresolved) {
  RecordingSocks relay;
  auto refused = version(
      config("api.only-the-relay-knows.example", "socks5://quelmar:t0ken@127.0.0.1:" + std::to_string(relay.port)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(relay.user, "quelmar");
  EXPECT_EQ(relay.password, "t0ken");
  EXPECT_EQ(relay.address_type, 3);  // a domain name
  EXPECT_EQ(relay.host, "api.only-the-relay-knows.example");
  EXPECT_EQ(relay.target_port, server.port());
}

TEST_F(LiveClusterClient, DnsFallbackPointsTheClientAtTheAddressAndKeepsTheServerName) {
  dns::testing::Dnsmasq dnsmasq({"api.test.local/127.0.0.1"});
  ASSERT_TRUE(dnsmasq.ready()) << "dnsmasq is needed for this test (Debian package dnsmasq)";
  auto resolve = [&](kube::ClientConfig& c) {
    kubernetes::dns::ResolveOptions options{false, {dnsmasq.server()}};
    auto future = rt.spawn(kubernetes::dns::resolve_cluster_hostname(c, options), asio::use_future);
    return future.get();
  };

  // Without a server name the host name becomes it; the certificate is checked against it.
  kube::ClientConfig named = config("api.test.local", std::nullopt);
  ASSERT_TRUE(resolve(named));
  EXPECT_EQ(named.server.host, "127.0.0.1");
  EXPECT_EQ(named.tls_server_name, "api.test.local");
  auto ok = version(named);
  ASSERT_TRUE(ok) << ok.error().text;

  // A server name from the kubeconfig stays.
  kube::ClientConfig pinned = config("api.test.local", std::nullopt);
  pinned.tls_server_name = "localhost";
  ASSERT_TRUE(resolve(pinned));
  EXPECT_EQ(pinned.server.host, "127.0.0.1");
  EXPECT_EQ(pinned.tls_server_name, "localhost");
  ASSERT_TRUE(version(pinned));

  // Without the fallback the name does not resolve at all.
  auto unresolved = version(config("api.test.local", std::nullopt));
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().transport->sources().at(0).text, "dns error");
}

}  // namespace
}  // namespace quelmar::cluster_client
