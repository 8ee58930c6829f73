// The service profile against the fake server as a web service.
#include "net/service_client.hpp"

#include <gtest/gtest.h>

#include "net/test_support.hpp"

namespace quelmar::net {
namespace {

namespace fa = fake_apiserver;
using testing::run;

fa::ServerOptions anonymous(bool tls = true) {
  fa::ServerOptions o;
  o.tls = tls;
  o.auth.anonymous = true;
  return o;
}

// Trusts the fake server's own authority, without which the handshake would fail, and shortens the
// total time-out to 5 seconds.
ServiceClientConfig trusting(const fa::FakeApiServer& server) {
  ServiceClientConfig c;
  c.ca_pem = server.ca().cert_pem();
  c.total_timeout = std::chrono::seconds{5};
  return c;
}

// Builds a client and io_context per call. `run` blocks until the coroutine ends, so both locals
// outlive the exchange that refers to them. A failed build is returned like a failed send.
Result<ServiceResponse> fetch(const ServiceClientConfig& config, ServiceRequest request) {
  asio::io_context io;
  auto client = ServiceClient::build(config);
  if (!client) return fail(client.error());
  return run(io, client->send(std::move(request)));
}

ServiceRequest get(std::string url) {
  ServiceRequest r;
  r.url = std::move(url);
  return r;
}

// Checks both sides of the boundary: 100 bytes fit a limit of 100, while 101 set the flag yet
// still count as a successful result.
TEST(LiveServiceClient, BodyLimitIsInclusive) {
  fa::FakeApiServer server(anonymous());
  server.route("GET", "/exact", [](const fa::RecordedRequest&) { return fa::Reply::text(std::string(100, 'a')); });
  server.route("GET", "/more", [](const fa::RecordedRequest&) { return fa::Reply::text(std::string(101, 'a')); });
  auto config = trusting(server);
  config.body_limit = 100;
  auto exact = fetch(config, get(server.url() + "/exact"));
  ASSERT_TRUE(exact) << exact.error().to_string();
  EXPECT_FALSE(exact->over_limit);
  EXPECT_EQ(exact->body.size(), 100u);
  auto more = fetch(config, get(server.url() + "/more"));
  ASSERT_TRUE(more) << more.error().to_string();
  EXPECT_TRUE(more->over_limit);
}

// Covers a redirect that is kept, followed, refused for its scheme and vetoed by the caller's
// rule, with one configuration changed step by step.
TEST(LiveServiceClient, RedirectPolicies) {
  fa::FakeApiServer plain(anonymous(false));
  plain.route("*", "/landing", [](const fa::RecordedRequest&) { return fa::Reply::text("plain"); });
  fa::FakeApiServer server(anonymous());
  const std::string plain_url = plain.url() + "/landing";
  // A 307 repeats method and body, so following it would send the POST data over plain http.
  server.route("*", "/to-plain", [&](const fa::RecordedRequest&) {
    auto r = fa::Reply::text("", 307);
    r.headers.push_back({"Location", plain_url});
    return r;
  });
  server.route("*", "/to-self", [](const fa::RecordedRequest&) {
    auto r = fa::Reply::text("moved", 301);
    r.headers.push_back({"Location", "/landing"});
    return r;
  });
  // Echoes method and body, so the test can see what the hop after the redirect really sent;
  // "GET:" is a GET with no body.
  server.route("*", "/landing", [](const fa::RecordedRequest& r) { return fa::Reply::text(r.method + ":" + r.body); });

  // `max_redirects` is still 0 here, so the 301 comes back with its own body.
  auto config = trusting(server);
  // Not followed: the redirect is the answer.
  auto kept = fetch(config, get(server.url() + "/to-self"));
  ASSERT_TRUE(kept) << kept.error().to_string();
  EXPECT_EQ(kept->status, 301u);
  EXPECT_EQ(kept->body, "moved");

  config.max_redirects = 10;
  auto followed = fetch(config, get(server.url() + "/to-self"));
  ASSERT_TRUE(followed) << followed.error().to_string();
  EXPECT_EQ(followed->body, "GET:");
  EXPECT_EQ(followed->url, server.url() + "/landing");

  ServiceRequest post = get(server.url() + "/to-plain");
  post.method = "POST";
  post.body = R"({"email":"someone@example.com"})";
  auto refused = fetch(config, post);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), service_texts::redirect_not_https);
  // The error text alone would not show that nothing was sent; the empty request log does.
  EXPECT_TRUE(plain.requests().empty());

  // The target is https and passes the scheme check, so the refusal can come just from this rule.
  config.redirect_allowed = [](std::string_view) { return false; };
  auto vetoed = fetch(config, get(server.url() + "/to-self"));
  ASSERT_FALSE(vetoed);
  EXPECT_EQ(vetoed.error().text(), service_texts::redirect_refused);
}

TEST(LiveServiceClient, TotalTimeoutAndCertificateChecks) {
  fa::FakeApiServer server(anonymous());
  // The gate holds the reply back until `release`, which makes the time-out certain instead of a
  // matter of timing. The handler shares ownership of it.
  auto gate = std::make_shared<fa::Gate>();
  server.route("GET", "/slow", [gate](const fa::RecordedRequest&) {
    auto r = fa::Reply::text("late");
    r.delay = gate;
    return r;
  });
  server.route("GET", "/ok", [](const fa::RecordedRequest&) { return fa::Reply::text("ok"); });
  auto config = trusting(server);
  config.total_timeout = std::chrono::milliseconds{300};
  const auto started = std::chrono::steady_clock::now();
  auto slow = fetch(config, get(server.url() + "/slow"));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind(), ErrorKind::timed_out);
  // The bound is loose enough for a slow machine, yet below the 5 seconds that `trusting` sets, so
  // it shows the 300 ms were honoured.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds{3});
  gate->release();

  // This authority is well formed, so `build` accepts it and the failure appears at connect time,
  // unlike the malformed text below.
  auto other_ca = fa::CertificateAuthority::create("other");
  config.ca_pem = other_ca.cert_pem();
  auto untrusted = fetch(config, get(server.url() + "/ok"));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind(), ErrorKind::connect);

  config.ca_pem = "not a certificate";
  EXPECT_FALSE(ServiceClient::build(config));
  // The scheme is refused before any connection is tried, so nothing needs to listen on port 1.
  auto plain = fetch(trusting(server), get("http://127.0.0.1:1/x"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(), service_texts::not_https);
}

// One status from each side of 500, where the wording changes from client to server error.
TEST(ServiceClient, StatusErrorText) {
  EXPECT_EQ(status_error_text(404, "https://a.example/v1"),
            "HTTP status client error (404 Not Found) for url (https://a.example/v1)");
  EXPECT_EQ(status_error_text(503, "https://a.example/"),
            "HTTP status server error (503 Service Unavailable) for url (https://a.example/)");
}

}  // namespace
}  // namespace quelmar::net
