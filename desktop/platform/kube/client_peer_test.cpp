// The request layer through real proxies started on loopback: tinyproxy (HTTP CONNECT with
// Basic credentials) and microsocks (SOCKS5 with user and password). A missing peer program
// fails the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>

#include "kube/client.hpp"
#include "net/test_peers.hpp"
#include "runtime/runtime.hpp"
#include "server.hpp"

namespace quelmar::kube {
namespace {

namespace fa = fake_apiserver;
namespace asio = boost::asio;
using net::testing::MicroSocks;
using net::testing::TinyProxy;
using net::testing::unused_port;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;
using namespace std::chrono_literals;

const std::string bearer_token = "bearer-S3CRET-token";

class LiveKubeClient : public ::testing::Test {
 protected:
  LiveKubeClient() : server(options()) {
    rt.start();
    server.route("GET", "/version",
                 [](const fa::RecordedRequest&) { return fa::Reply::json(R"({"gitVersion":"v1.32.0"})"); });
  }
  static fa::ServerOptions options() {
    fa::ServerOptions o;
    o.auth.tokens[bearer_token] = fa::Identity{"alice", {}};
    return o;
  }

  /// A configuration for the fake under `host`, through `proxy_url` (if any).
  ClientConfig config(const std::string& proxy_url, const std::string& host = "127.0.0.1",
                      const std::string& token = bearer_token) const {
    ClientConfig c;
    c.server.scheme = "https";
    c.server.host = host;
    c.server.port = server.port();
    c.default_namespace = "default";
    c.ca_pem = server.ca().cert_pem();
    c.auth = AuthKind::token;
    c.token = SecretString(token);
    c.connect_timeout = 5s;
    c.read_timeout = 5s;
    if (!proxy_url.empty()) c.proxy = parse_proxy_url(proxy_url).value();
    return c;
  }

  KubeCallResult<Json> version(ClientConfig c, ClientOptions o = {}) {
    auto client = Client::create(rt.make_strand(), std::move(c), std::move(o));
    if (!client) return tl::unexpected(client.error());
    auto future = rt.spawn(
        [&]() -> asio::awaitable<KubeCallResult<Json>> {
          std::string path = "/version";
          co_return co_await (*client)->get_path(std::move(path));
        },
        asio::use_future);
    if (future.wait_for(30s) != std::future_status::ready) std::abort();
    return future.get();
  }

  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  fa::FakeApiServer server;
};

std::vector<std::string> chain(const ClientError& e) {
  return e.transport ? e.transport->chain_texts() : std::vector<std::string>{};
}

TEST_F(LiveKubeClient, HttpProxyTunnelAuthFailureAndRefusedConnect) {
  TinyProxy proxy("BasicAuth quelmar pAss\n");
  TinyProxy strict("ConnectPort 443\n");  // the fake's port is not allowed
  ASSERT_TRUE(proxy.ready()) << "tinyproxy is needed for this test (Debian package tinyproxy)";
  ASSERT_TRUE(strict.ready());

  // The user-info is percent-decoded before it goes to the proxy.
  auto ok = version(config("http://quelmar:p%41ss@" + proxy.address()));
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ((*ok)["gitVersion"], "v1.32.0");
  EXPECT_EQ(server.requests().at(0).identity->user, "alice");
  EXPECT_FALSE(server.requests().at(0).header("Proxy-Authorization"));

  for (const std::string& url : {"http://quelmar:wrong@" + proxy.address(), "http://" + proxy.address()}) {
    SCOPED_TRACE(url);
    auto denied = version(config(url));
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().kind, ClientError::Kind::transport);
    EXPECT_EQ(chain(denied.error()),
              (std::vector<std::string>{"client error (Connect)", "tunnel error: proxy authorization required"}));
  }

  auto refused = version(config("http://" + strict.address()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(chain(refused.error()), (std::vector<std::string>{"client error (Connect)", "tunnel error: unsuccessful"}));
}

TEST_F(LiveKubeClient, Socks5WithUserAndPasswordHandsNamesToTheProxy) {
  MicroSocks socks("relay", "s0cks:pw");
  ASSERT_TRUE(socks.ready()) << "microsocks is needed for this test (Debian package microsocks)";

  // Our own lookup must not be asked for the cluster's name: the proxy resolves it.
  std::atomic<int> lookups = 0;
  ClientOptions watched;
  watched.resolver = [&lookups](std::string) -> asio::awaitable<net::Result<std::vector<std::string>>> {
    ++lookups;
    co_return net::fail(net::Error(net::ErrorKind::connect, "dns error"));
  };
  for (const std::string scheme : {"socks5", "socks5h"}) {
    SCOPED_TRACE(scheme);
    ClientConfig c = config(scheme + "://relay:s0cks%3Apw@" + socks.address(), "localhost");
    c.tls_server_name = "localhost";
    auto ok = version(c, watched);
    ASSERT_TRUE(ok) << ok.error().text << " " << ok.error().transport->to_string();
  }
  EXPECT_EQ(lookups, 0);

  // Credentials from the options for a proxy-url that carries none.
  ClientOptions relay;
  relay.socks_username = "relay";
  relay.socks_password = SecretString("s0cks:pw");
  ASSERT_TRUE(version(config("socks5://" + socks.address()), relay));

  auto bad = version(config("socks5://relay:nope@" + socks.address()));
  ASSERT_FALSE(bad);
  ASSERT_EQ(chain(bad.error()).size(), 2u);
  EXPECT_THAT(chain(bad.error())[1], HasSubstr("SOCKS error"));

  auto down = version(config("socks5://relay:s0cks%3Apw@127.0.0.1:" + std::to_string(unused_port())));
  ASSERT_FALSE(down);
  EXPECT_EQ(chain(down.error()), (std::vector<std::string>{"client error (Connect)",
                                                           "SOCKS error: failed to create underlying connection"}));
  EXPECT_THAT(down.error().transport->diagnostic(), HasSubstr("kind: ConnectionRefused"));
}

TEST_F(LiveKubeClient, NoProxyPasswordOrBearerTokenInAnyErrorText) {
  const std::string password = "pr0xy-S3CRET-pw";
  TinyProxy proxy("BasicAuth quelmar right-one\n");
  MicroSocks socks("relay", "right-one");
  ASSERT_TRUE(proxy.ready()) << "tinyproxy is needed for this test";
  ASSERT_TRUE(socks.ready()) << "microsocks is needed for this test";
  auto gate = std::make_shared<fa::Gate>();
  server.route("GET", "/version", [gate](const fa::RecordedRequest&) {
    fa::Reply r = fa::Reply::json("{}");
    r.delay = gate;  // never answered in time
    return r;
  });

  std::vector<ClientError> errors;
  auto collect = [&](KubeCallResult<Json> r) {
    ASSERT_FALSE(r);
    errors.push_back(r.error());
  };
  collect(version(config("http://quelmar:" + password + "@" + proxy.address())));
  collect(version(config("http://quelmar:" + password + "@127.0.0.1:" + std::to_string(unused_port()))));
  collect(version(config("socks5://relay:" + password + "@" + socks.address())));
  collect(version(config("socks5h://relay:" + password + "@127.0.0.1:" + std::to_string(unused_port()))));
  collect(version(config("", "127.0.0.1", "not-" + bearer_token)));  // 401
  ClientConfig slow = config("");
  slow.read_timeout = 1s;
  collect(version(slow));
  ClientOptions with_password;
  with_password.socks_username = "relay";
  with_password.socks_password = SecretString(password);
  collect(version(config("socks5://" + socks.address()), with_password));
  gate->release();

  ASSERT_EQ(errors.size(), 7u);
  EXPECT_EQ(errors[4].http_status, 401u);
  for (const auto& e : errors) {
    std::string all = e.text;
    if (e.transport) all += "|" + e.transport->to_string() + "|" + e.transport->diagnostic();
    if (e.status) all += "|" + e.status->message + "|" + e.status->reason;
    SCOPED_TRACE(all);
    EXPECT_THAT(all, Not(HasSubstr(password)));
    EXPECT_THAT(all, Not(HasSubstr("S3CRET")));
  }
}

}  // namespace
}  // namespace quelmar::kube
