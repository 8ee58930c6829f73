// Integration tests of the client against the in-process fake API server.
#include "net/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/test_support.hpp"

namespace quelmar::net {
namespace {

namespace fa = fake_apiserver;
using testing::closed_port;
using testing::config_for;
using testing::get;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::run;
namespace asio = boost::asio;

// The map key is the bearer token, so a test that sends the same string in its Authorization
// header is recognised as the user alice.
fa::ServerOptions with_token(std::string token) {
  fa::ServerOptions o;
  o.auth.tokens[std::move(token)] = fa::Identity{"alice", {"devs"}};
  return o;
}

// The same client and io_context serve the whole test, so the counters checked along the way build
// up: two GETs first, then one POST, then requests that must fail before anything is sent.
TEST(LiveHttpClient, TlsExchangeWithHeadersAndPooledConnection) {
  fa::FakeApiServer server(with_token("t0k"));
  // The handler echoes the decoded selector. The target carries `a%2Bb`, so the body must show
  // `a+b`; a client that escaped the target a second time would get `a%2Bb` back.
  server.route("GET", "/api/v1/namespaces", [](const fa::RecordedRequest& r) {
    return fa::Reply::json("{\"kind\":\"NamespaceList\",\"q\":\"" + r.query_value("labelSelector").value_or("") +
                           "\"}");
  });
  asio::io_context io;
  HttpClient client(io.get_executor(), config_for(server));
  for (int i = 0; i < 2; ++i) {
    auto res =
        run(io, client.send(get("/api/v1/namespaces?labelSelector=a%2Bb", {Header{"Authorization", "Bearer t0k"}})));
    ASSERT_TRUE(res) << res.error().to_string();
    EXPECT_EQ(res->status, 200u);
    EXPECT_EQ(res->body, "{\"kind\":\"NamespaceList\",\"q\":\"a+b\"}");
    EXPECT_EQ(find_header(res->headers, "content-type"), "application/json");
  }
  // Two exchanges but one accept: the second request went out on the connection that the first one
  // gave back to the pool.
  EXPECT_EQ(server.accepted_connections(), 1u);
  EXPECT_EQ(idle_connection_count(*client.pool()), 1u);
  auto reqs = server.requests();
  // An ASSERT, because the lines below index into the vector and would read out of bounds if a
  // request were missing.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(reqs[0].identity);
  EXPECT_EQ(reqs[0].identity->user, "alice");

  // A POST carries its body and length.
  server.route("POST", "/echo", [](const fa::RecordedRequest& r) { return fa::Reply::json(r.body, 201); });
  HttpRequest post;
  post.method = "POST";
  post.target = "/echo";
  post.headers = {{"Authorization", "Bearer t0k"}, {"Content-Type", "application/json"}};
  post.body = "{\"a\":1}";
  auto res = run(io, client.send(post));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201u);
  EXPECT_EQ(res->body, "{\"a\":1}");

  // Nothing malformed goes on the wire.
  for (const char* target : {"/a b", "/x\r\nInjected: 1", "relative"}) {
    // A space would split the request line, CR LF would end it and start a header of the caller's
    // choosing, and a target without a leading slash is not a path on the origin.
    SCOPED_TRACE(target);
    auto bad = run(io, client.send(get(target)));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ErrorKind::invalid_request);
  }
  // Header values follow the same rule as targets: a CR LF inside one would begin a new header
  // line.
  auto bad_header = run(io, client.send(get("/ok", {Header{"X-Test", "a\r\nInjected: 1"}})));
  ASSERT_FALSE(bad_header);
  EXPECT_EQ(bad_header.error().kind(), ErrorKind::invalid_request);
  // Two GETs and one POST make three. The four refused requests add nothing, which shows that they
  // were stopped in the client and not by the server.
  EXPECT_EQ(server.requests().size(), 3u);
}

// Each case edits a new config for the same server and then tries one request, so the cases differ
// in nothing but their `change` callback.
TEST(LiveHttpClient, VerifiesTheServerCertificate) {
  fa::FakeApiServer server(with_token("t"));
  server.route("GET", "/version", [](const fa::RecordedRequest&) { return fa::Reply::json("{}"); });
  struct Case {
    const char* name;
    // Runs on the config before the client is built from it.
    std::function<void(HttpClientConfig&)> change;
    bool ok;
    // Compared for failing cases alone; the default fits a failure whose closer reason the test
    // does not pin down.
    const char* detail = "invalid peer certificate";
  };
  // An authority unrelated to the server's. Two of the callbacks below capture it by reference, so
  // it has to stay in scope until the loop has finished.
  auto other_ca = fa::CertificateAuthority::create("someone-else");
  const Case cases[] = {
      {"own CA", [](HttpClientConfig&) {}, true},
      {"name override matching a SAN", [](HttpClientConfig& c) { c.tls.server_name = "localhost"; }, true},
      {"name override not in the certificate", [](HttpClientConfig& c) { c.tls.server_name = "evil.example"; }, false,
       "invalid peer certificate: the certificate does not match the host name \"evil.example\""},
      {"IP address not in the certificate", [](HttpClientConfig& c) { c.tls.server_name = "10.9.9.9"; }, false,
       "invalid peer certificate: the certificate does not match the host name \"10.9.9.9\""},
      {"foreign CA", [&](HttpClientConfig& c) { c.tls.ca_pem = other_ca.cert_pem(); }, false},
      {"foreign CA but verification off",
       [&](HttpClientConfig& c) {
         c.tls.ca_pem = other_ca.cert_pem();
         // The sole difference from the case above: the CA still does not match, yet the request
         // must now succeed.
         c.tls.insecure_skip_verify = true;
       },
       true},
      {"host name that is not in the certificate",
       [](HttpClientConfig& c) {
         // With no name override, the origin host is also the name the certificate is checked
         // against. The resolver still leads to the real server, so the TCP connect works and the
         // name check is what fails.
         c.origin.host = "api.fake.test";
         c.resolver = [](std::string) -> asio::awaitable<Result<std::vector<std::string>>> {
           co_return std::vector<std::string>{"127.0.0.1"};
         };
       },
       false, "invalid peer certificate: the certificate does not match the host name \"api.fake.test\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto cfg = config_for(server);
    c.change(cfg);
    // A new client per case has to do its own TLS handshake under that case's settings, instead of
    // reusing a connection opened under earlier ones.
    HttpClient client(io.get_executor(), cfg);
    auto res = run(io, client.send(get("/version", {Header{"Authorization", "Bearer t"}})));
    EXPECT_EQ(res.has_value(), c.ok) << (res ? "" : res.error().to_string());
    // The second half of the condition keeps a case that wrongly succeeded from calling error() on
    // a result that holds a response; the EXPECT above has already reported it.
    if (!c.ok && !res) {
      // A failed handshake counts as part of connecting, so callers tell it from a refused port by
      // the text and not by the kind.
      EXPECT_EQ(res.error().kind(), ErrorKind::connect);
      EXPECT_THAT(res.error().to_string(),
                  HasSubstr("client error (Connect): TLS handshake failed: invalid peer certificate"));
      EXPECT_THAT(res.error().to_string(), HasSubstr(c.detail));
    }
  }
}

// The expected list has one entry, so the callback must run exactly once and be given the bare
// host, without the port.
TEST(LiveHttpClient, ResolverCallbackReplacesTheSystemLookup) {
  fa::FakeApiServer server(with_token("t"));
  server.route("GET", "/version", [](const fa::RecordedRequest&) { return fa::Reply::json("{}"); });
  asio::io_context io;
  auto cfg = config_for(server);
  cfg.origin.host = "localhost";  // in the certificate; the callback decides where it goes
  std::vector<std::string> asked;
  cfg.resolver = [&](std::string host) -> asio::awaitable<Result<std::vector<std::string>>> {
    asked.push_back(host);
    co_return std::vector<std::string>{"127.0.0.1"};
  };
  HttpClient client(io.get_executor(), cfg);
  auto res = run(io, client.send(get("/version", {Header{"Authorization", "Bearer t"}})));
  ASSERT_TRUE(res) << res.error().to_string();
  EXPECT_EQ(asked, std::vector<std::string>{"localhost"});
}

// No token is set up or sent here: the server can know the user from the client certificate alone.
TEST(LiveHttpClient, ClientCertificateReachesTheServer) {
  fa::FakeApiServer server;
  server.route("GET", "/whoami",
               [](const fa::RecordedRequest& r) { return fa::Reply::json("\"" + r.identity->user + "\""); });
  auto id = server.ca().issue_client("carol", {"ops", "devs"});
  asio::io_context io;
  auto cfg = config_for(server);
  cfg.tls.client_cert_pem = id.cert_pem;
  cfg.tls.client_key_pem = SecretString(id.key_pem);
  HttpClient client(io.get_executor(), cfg);
  auto res = run(io, client.send(get("/whoami")));
  ASSERT_TRUE(res) << res.error().to_string();
  EXPECT_EQ(res->status, 200u);
  EXPECT_EQ(res->body, "\"carol\"");
  // The name given to issue_client becomes the CN, and its list becomes one O entry per item, in
  // the same order.
  EXPECT_EQ(server.requests().at(0).client_cert_subject, "CN=carol,O=ops,O=devs");

  // A certificate from another authority shows up in the record but does not log in.
  auto stranger = fa::CertificateAuthority::create("other").issue_client("mallory", {"system:masters"});
  cfg.tls.client_cert_pem = stranger.cert_pem;
  cfg.tls.client_key_pem = SecretString(stranger.key_pem);
  HttpClient other(io.get_executor(), cfg);
  res = run(io, other.send(get("/whoami")));
  ASSERT_TRUE(res) << res.error().to_string();
  // The handshake goes through and the refusal arrives as an HTTP status. An error status is
  // therefore still a successful result of send(); the error side is for exchanges that gave no
  // response.
  EXPECT_EQ(res->status, 401u);

  cfg.tls.client_key_pem = SecretString(id.key_pem);  // key of another certificate
  // The config still holds the stranger's certificate, now next to carol's key. Building the
  // client does not report the mismatch; the first send does, as invalid_request and not as a
  // connect error.
  HttpClient mismatched(io.get_executor(), cfg);
  res = run(io, mismatched.send(get("/whoami")));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind(), ErrorKind::invalid_request);
}

asio::awaitable<std::vector<std::string>> read_followed(const HttpClient& client, std::shared_ptr<fa::ChunkFeed> feed) {
  std::vector<std::string> got;
  // Braced lists inside a co_await expression trip g++ 12: build the request first.
  HttpRequest request = get("/api/v1/namespaces/default/pods/web/log?follow=true");
  request.headers.push_back(Header{"Authorization", "Bearer t"});
  auto stream = co_await client.send_streaming(std::move(request));
  if (!stream) co_return got;
  for (int i = 2; i <= 3; ++i) {
    auto piece = co_await stream->next();
    // The outer test catches an error, the inner one the end of the stream. Either way the pieces
    // so far are returned, so a failed comparison shows how far the stream got.
    if (!piece || !*piece) co_return got;
    got.push_back(**piece);
    feed->push("line " + std::to_string(i) + "\n");  // only sent once the previous one arrived
  }
  feed->close();
  for (;;) {
    auto piece = co_await stream->next();
    if (!piece || !*piece) break;
    got.push_back(**piece);
  }
  co_return got;
}

// Results go out through references because the coroutine is spawned detached and has nobody to
// return them to. The variables must live until the io_context has run dry.
asio::awaitable<void> watch_until_cancelled(const HttpClient& client, bool& first_arrived,
                                            std::optional<Error>& error) {
  HttpRequest request = get("/watch");
  request.headers.push_back(Header{"Authorization", "Bearer t"});
  auto stream = co_await client.send_streaming(std::move(request));
  if (!stream) co_return;
  auto first = co_await stream->next();
  // True when a piece came, and false both for an error and for a stream that ended at once.
  first_arrived = first && *first;
  auto second = co_await stream->next();  // nothing comes; cancelled here
  // The cancelled read has to come back as a value. An exception would skip this line and leave
  // `error` empty, which the test rejects.
  if (!second) error = second.error();
}

/// Routes `path` to a chunked answer that starts with `first` and goes on with `feed`.
void stream_route(fa::FakeApiServer& server, const std::string& path, std::string first,
                  std::shared_ptr<fa::ChunkFeed> feed) {
  // The handler holds a shared pointer to the feed, so replies on this route draw on the one
  // object that the test pushes to.
  server.route("GET", path, [feed, first](const fa::RecordedRequest&) {
    fa::Reply r = fa::Reply::text(first);
    r.stream = feed;
    return r;
  });
}

// For streams that fall quiet on purpose: with a read limit in place, a pause could end as
// timed_out before the test does what it is there to check.
HttpClientConfig without_read_timeout(const fa::FakeApiServer& server) {
  auto cfg = config_for(server);
  cfg.timeouts.read.reset();
  return cfg;
}

TEST(LiveHttpClient, StreamsChunksAsTheyArrive) {
  fa::FakeApiServer server(with_token("t"));
  auto feed = std::make_shared<fa::ChunkFeed>();
  stream_route(server, "/api/v1/namespaces/default/pods/web/log", "line 1\n", feed);
  asio::io_context io;
  HttpClient client(io.get_executor(), without_read_timeout(server));
  auto pieces = run(io, read_followed(client, feed));
  // Compares the separate pieces and not the joined text, so chunks that were merged or split on
  // the way would fail too.
  EXPECT_EQ(pieces, (std::vector<std::string>{"line 1\n", "line 2\n", "line 3\n"}));
  EXPECT_EQ(idle_connection_count(*client.pool()), 1u);  // a finished stream gives its connection back
}

TEST(LiveHttpClient, CancellationClosesTheConnection) {
  fa::FakeApiServer server(with_token("t"));
  auto feed = std::make_shared<fa::ChunkFeed>();
  stream_route(server, "/watch", "{\"type\":\"ADDED\"}\n", feed);
  asio::io_context io;
  HttpClient client(io.get_executor(), without_read_timeout(server));
  asio::cancellation_signal stop;
  std::optional<Error> error;
  bool first_arrived = false;
  // Binding the slot to the completion token is what links `stop` to the coroutine; co_spawn
  // passes the signal on to whatever the coroutine is waiting for at that moment.
  asio::co_spawn(io, watch_until_cancelled(client, first_arrived, error),
                 asio::bind_cancellation_slot(stop.slot(), asio::detached));
  // The delay leaves time for the first piece to arrive and the second read to start. The timer
  // runs on the same io_context as the coroutine, so the signal is emitted on the thread that runs
  // the coroutine.
  asio::steady_timer later(io, std::chrono::milliseconds{200});
  // Terminal is the cancellation type that a spawned coroutine reacts to by default; a weaker type
  // would be filtered out.
  later.async_wait([&](boost::system::error_code) { stop.emit(asio::cancellation_type::terminal); });
  io.run();
  EXPECT_TRUE(first_arrived);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), ErrorKind::cancelled);
  // The server notices the dropped connection in its own time, hence a wait with an upper bound
  // and not an immediate check.
  EXPECT_TRUE(server.wait_for_abandoned(1, std::chrono::seconds{5}));
  // The response was cut off in the middle, so its connection cannot carry another request and
  // must not return to the pool.
  EXPECT_EQ(idle_connection_count(*client.pool()), 0u);
}

TEST(LiveHttpClient, ReadTimeoutAndResetsAreErrors) {
  fa::FakeApiServer server(with_token("t"));
  // Holds the reply to /slow back for as long as the test wants, so the timeout does not depend on
  // a sleep in the server.
  auto gate = std::make_shared<fa::Gate>();
  server.route("GET", "/slow", [gate](const fa::RecordedRequest&) {
    fa::Reply r = fa::Reply::json("{}");
    r.delay = gate;
    return r;
  });
  server.route("GET", "/reset", [](const fa::RecordedRequest&) {
    fa::Reply r;
    r.reset = true;
    return r;
  });
  // Filled before any request is made: the client gets a piece of the body and then a reset,
  // whereas /reset breaks off without a reply.
  auto broken = std::make_shared<fa::ChunkFeed>();
  broken->push("{\"partial\":");
  broken->reset();
  server.route("GET", "/broken", [broken](const fa::RecordedRequest&) {
    fa::Reply r = fa::Reply::json("");
    r.stream = broken;
    return r;
  });
  asio::io_context io;
  auto cfg = config_for(server);
  cfg.timeouts.read = std::chrono::milliseconds{300};
  HttpClient client(io.get_executor(), cfg);
  const Headers auth = {Header{"Authorization", "Bearer t"}};

  auto slow = run(io, client.send(get("/slow", auth)));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind(), ErrorKind::timed_out);
  EXPECT_EQ(slow.error().chain_texts(),
            (std::vector<std::string>{"client error (SendRequest)", "operation timed out"}));
  EXPECT_EQ(slow.error().io_kind(), IoErrorKind::timed_out);
  // Comes after the checks, since an earlier release could let the reply arrive within the 300 ms
  // limit.
  gate->release();

  for (const char* path : {"/reset", "/broken"}) {
    SCOPED_TRACE(path);
    auto res = run(io, client.send(get(path, auth)));
    ASSERT_FALSE(res);
    // Even when part of the body has arrived, a buffered send() gives an error and not a response
    // with a shortened body.
    EXPECT_THAT(res.error().text(), "client error (SendRequest)");
  }
}

TEST(LiveHttpClient, RefusedConnectShowsTheChainTheMessageHelpersRead) {
  asio::io_context io;
  HttpClientConfig cfg;
  cfg.origin = Origin::parse("https://127.0.0.1:" + std::to_string(closed_port())).value();
  HttpClient client(io.get_executor(), cfg);
  auto res = run(io, client.send(get("/version")));
  ASSERT_FALSE(res);
  const Error& e = res.error();
  EXPECT_EQ(e.kind(), ErrorKind::connect);
  // Outermost layer first, the operating system's own message last. 111 is ECONNREFUSED on Linux,
  // so this text is tied to that platform.
  EXPECT_EQ(e.chain_texts(), (std::vector<std::string>{"client error (Connect)", "tcp connect error",
                                                       "Connection refused (os error 111)"}));
  EXPECT_EQ(e.io_kind(), IoErrorKind::connection_refused);
  EXPECT_THAT(e.diagnostic(), HasSubstr("kind: ConnectionRefused"));
  EXPECT_THAT(e.diagnostic(),
              HasSubstr("ConnectError(\"tcp connect error\", 127.0.0.1:" + std::to_string(cfg.origin.port) + ", "));
}

// No server is needed, because the lookup never finishes and no connection is tried.
TEST(LiveHttpClient, ConnectTimeoutCoversTheNameLookup) {
  asio::io_context io;
  HttpClientConfig cfg;
  cfg.origin = Origin::parse("https://api.fake.test:6443").value();
  cfg.timeouts.connect = std::chrono::milliseconds{200};
  cfg.resolver = [](std::string) -> asio::awaitable<Result<std::vector<std::string>>> {
    // Far longer than the 5 s bound checked below, so a connect limit that started after the
    // lookup would fail the test.
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::seconds{30});
    co_await never.async_wait(asio::use_awaitable);
    co_return std::vector<std::string>{"127.0.0.1"};
  };
  HttpClient client(io.get_executor(), cfg);
  auto started = std::chrono::steady_clock::now();
  auto res = run(io, client.send(get("/version")));
  ASSERT_FALSE(res);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds{5});
  EXPECT_EQ(res.error().kind(), ErrorKind::timed_out);
  // The middle entry names the step that was running: "dns error" here, where a refused port gives
  // "tcp connect error".
  EXPECT_EQ(res.error().chain_texts(),
            (std::vector<std::string>{"client error (Connect)", "dns error", "connection timed out"}));
  EXPECT_EQ(res.error().io_kind(), IoErrorKind::timed_out);
}

// Three requests need two connections: /once uses up the first, the first /ok opens another, and
// the second /ok reuses it.
TEST(LiveHttpClient, StalePooledConnectionIsReplaced) {
  fa::FakeApiServer server(with_token("t"));
  server.route("GET", "/once", [](const fa::RecordedRequest&) {
    fa::Reply r = fa::Reply::json("{}");
    r.headers.push_back({"Connection", "close"});
    return r;
  });
  server.route("GET", "/ok", [](const fa::RecordedRequest&) { return fa::Reply::json("{}"); });
  asio::io_context io;
  HttpClient client(io.get_executor(), config_for(server));
  const Headers auth = {Header{"Authorization", "Bearer t"}};
  ASSERT_TRUE(run(io, client.send(get("/once", auth))));
  EXPECT_EQ(idle_connection_count(*client.pool()), 0u);  // the server said close
  ASSERT_TRUE(run(io, client.send(get("/ok", auth))));
  ASSERT_TRUE(run(io, client.send(get("/ok", auth))));
  EXPECT_EQ(server.accepted_connections(), 2u);
}

}  // namespace
}  // namespace quelmar::net
