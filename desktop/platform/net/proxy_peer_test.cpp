// The connectors against real proxies started on loopback: tinyproxy (HTTP CONNECT) and
// microsocks (SOCKS5 with user name and password). A missing peer program fails the test.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "net/http_client.hpp"
#include "net/test_peers.hpp"
#include "net/test_support.hpp"

namespace quelmar::net {
namespace {

namespace fa = fake_apiserver;
namespace asio = boost::asio;
using testing::config_for;
using testing::get;
using ::testing::HasSubstr;
using testing::run;

using testing::closed_port;
using testing::MicroSocks;
using testing::TinyProxy;
using testing::unused_port;

fa::ServerOptions with_token(std::string token) {
  fa::ServerOptions o;
  o.auth.tokens[std::move(token)] = fa::Identity{"alice", {}};
  return o;
}

Result<HttpResponse> fetch(const fa::FakeApiServer& server, const std::string& proxy_url,
                           const std::string& host = "127.0.0.1", std::string token = "t") {
  asio::io_context io;
  auto cfg = config_for(server);
  cfg.origin.host = host;
  auto proxy = ProxyConfig::parse(proxy_url);
  if (!proxy) return fail(proxy.error());
  cfg.proxy = std::move(*proxy);
  HttpClient client(io.get_executor(), cfg);
  return run(io, client.send(get("/version", {{"Authorization", "Bearer " + token}})));
}

TEST(LiveProxyPeer, HttpConnectThroughTinyproxy) {
  fa::FakeApiServer server(with_token("t"));
  server.route("GET", "/version",
               [](const fa::RecordedRequest&) { return fa::Reply::json("{\"gitVersion\":\"v1\"}"); });
  TinyProxy proxy("BasicAuth quelmar pr0xy-pw\n");
  ASSERT_TRUE(proxy.ready()) << "tinyproxy is needed for this test (Debian package tinyproxy)";
  const std::string base = "127.0.0.1:" + std::to_string(proxy.port);

  auto ok = fetch(server, "http://quelmar:pr0xy-pw@" + base);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->body, "{\"gitVersion\":\"v1\"}");
  EXPECT_FALSE(server.requests().at(0).header("Proxy-Authorization"));  // stays with the proxy

  // tinyproxy answers bad or missing credentials with 401.
  for (const std::string& url : {"http://quelmar:wrong@" + base, "http://" + base}) {
    SCOPED_TRACE(url);
    auto denied = fetch(server, url);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().chain_texts(),
              (std::vector<std::string>{"client error (Connect)", "tunnel error: proxy authorization required"}));
  }
}

TEST(LiveProxyPeer, RefusedConnectAndDeadProxy) {
  fa::FakeApiServer server(with_token("t"));
  TinyProxy proxy("ConnectPort 443\n");  // our server's port is not allowed
  ASSERT_TRUE(proxy.ready()) << "tinyproxy is needed for this test (Debian package tinyproxy)";
  auto refused = fetch(server, "http://127.0.0.1:" + std::to_string(proxy.port));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_texts(),
            (std::vector<std::string>{"client error (Connect)", "tunnel error: unsuccessful"}));

  std::uint16_t dead = closed_port();
  auto down = fetch(server, "http://127.0.0.1:" + std::to_string(dead));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().chain_texts(),
            (std::vector<std::string>{"client error (Connect)", "tunnel error: failed to create underlying connection",
                                      "tcp connect error", "Connection refused (os error 111)"}));
  EXPECT_THAT(down.error().diagnostic(),
              HasSubstr("ConnectError(\"tcp connect error\", 127.0.0.1:" + std::to_string(dead) + ", "));
}

TEST(LiveProxyPeer, HttpsProxyIsSpokenToOverTls) {
  // The fake server stands in for an https:// proxy that wants credentials.
  fa::ServerOptions options;
  options.auth.anonymous = true;
  fa::FakeApiServer proxy(options);
  proxy.route("CONNECT", "*", [](const fa::RecordedRequest& r) {
    fa::Reply reply = fa::Reply::text("", r.header("Proxy-Authorization") ? 403 : 407);
    reply.headers.push_back({"Connection", "close"});
    return reply;
  });
  fa::FakeApiServer server(with_token("t"));
  asio::io_context io;
  auto cfg = config_for(server);
  cfg.proxy = ProxyConfig::parse("https://127.0.0.1:" + std::to_string(proxy.port())).value();
  cfg.proxy_tls.ca_pem = proxy.ca().cert_pem();
  auto res = run(io, HttpClient(io.get_executor(), cfg).send(get("/version")));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().chain_texts(),
            (std::vector<std::string>{"client error (Connect)", "tunnel error: proxy authorization required"}));
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "127.0.0.1:" + std::to_string(server.port()));

  cfg.proxy = ProxyConfig::parse("https://u:p@127.0.0.1:" + std::to_string(proxy.port())).value();
  res = run(io, HttpClient(io.get_executor(), cfg).send(get("/version")));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().chain_texts(),
            (std::vector<std::string>{"client error (Connect)", "tunnel error: unsuccessful"}));

  cfg.proxy_tls = TlsConfig{};  // the system store does not know the proxy's CA
  res = run(io, HttpClient(io.get_executor(), cfg).send(get("/version")));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().sources().at(0).text, "tunnel error: failed to create underlying connection");
}

TEST(LiveProxyPeer, Socks5WithPasswordThroughMicrosocks) {
  fa::FakeApiServer server(with_token("t"));
  server.route("GET", "/version", [](const fa::RecordedRequest&) { return fa::Reply::json("{}"); });
  MicroSocks socks("relay", "s0cks-pass");
  ASSERT_TRUE(socks.ready()) << "microsocks is needed for this test (Debian package microsocks)";
  const std::string base = "127.0.0.1:" + std::to_string(socks.port);

  // socks5h hands the name to the proxy; socks5 resolves here and sends the address.
  for (const std::string& url : {"socks5h://relay:s0cks-pass@" + base, "socks5://relay:s0cks-pass@" + base}) {
    SCOPED_TRACE(url);
    auto ok = fetch(server, url, "localhost");
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(ok->status, 200u);
  }

  auto bad = fetch(server, "socks5h://relay:nope@" + base);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "client error (Connect)");
  ASSERT_EQ(bad.error().sources().size(), 1u);
  EXPECT_THAT(bad.error().sources()[0].text, HasSubstr("SOCKS error"));

  std::uint16_t dead = closed_port();
  auto down = fetch(server, "socks5://relay:s0cks-pass@127.0.0.1:" + std::to_string(dead));
  ASSERT_FALSE(down);
  EXPECT_EQ(
      down.error().chain_texts(),
      (std::vector<std::string>{"client error (Connect)", "SOCKS error: failed to create underlying connection"}));
  EXPECT_THAT(down.error().diagnostic(), HasSubstr("kind: ConnectionRefused"));
}

TEST(LiveProxyPeer, NoCredentialReachesAnErrorText) {
  const std::string proxy_password = "pr0xy-S3CRET-pw";
  const std::string token = "bearer-S3CRET-token";
  fa::FakeApiServer server(with_token(token));  // the direct request reaches the gate and times out
  auto gate = std::make_shared<fa::Gate>();
  server.route("GET", "/version", [gate](const fa::RecordedRequest&) {
    fa::Reply r;
    r.delay = gate;  // never answered: the read times out
    return r;
  });
  TinyProxy http_proxy("BasicAuth quelmar right-one\n");
  MicroSocks socks("relay", "s0cks-pass");
  ASSERT_TRUE(http_proxy.ready()) << "tinyproxy is needed for this test";
  ASSERT_TRUE(socks.ready()) << "microsocks is needed for this test";

  std::vector<Error> errors;
  auto collect = [&](Result<HttpResponse> r) {
    ASSERT_FALSE(r);
    errors.push_back(r.error());
  };
  collect(fetch(server, "http://quelmar:" + proxy_password + "@127.0.0.1:" + std::to_string(http_proxy.port),
                "127.0.0.1", token));
  collect(fetch(server, "socks5h://relay:" + proxy_password + "@127.0.0.1:" + std::to_string(socks.port), "127.0.0.1",
                token));
  collect(fetch(server, "socks5://relay:" + proxy_password + "@127.0.0.1:" + std::to_string(unused_port()), "127.0.0.1",
                token));
  collect(fetch(server, "http://quelmar:" + proxy_password + "@127.0.0.1:" + std::to_string(unused_port()), "127.0.0.1",
                token));
  {
    asio::io_context io;
    auto cfg = config_for(server);
    cfg.timeouts.read = std::chrono::milliseconds{200};
    HttpClient client(io.get_executor(), cfg);
    collect(run(io, client.send(get("/version", {{"Authorization", "Bearer " + token},
                                                 {"Proxy-Authorization", "Basic " + proxy_password}}))));
  }
  gate->release();
  ASSERT_EQ(errors.size(), 5u);
  for (const auto& e : errors) {
    SCOPED_TRACE(e.to_string());
    for (const std::string& secret : {proxy_password, token}) {
      EXPECT_THAT(e.to_string(), ::testing::Not(HasSubstr(secret)));
      EXPECT_THAT(e.diagnostic(), ::testing::Not(HasSubstr(secret)));
    }
  }
}

}  // namespace
}  // namespace quelmar::net
