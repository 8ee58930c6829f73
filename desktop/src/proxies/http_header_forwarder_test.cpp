/*
 * Drives a header-injecting CONNECT forwarder over real loopback sockets and compares its replies
 * byte for byte. The fixture starts the forwarder in state on the harness's executor, while the
 * test's own thread plays the client with blocking sockets and an upstream proxy, where one is
 * needed, runs on its own thread. Requests meet the credential check first, then the method and
 * target checks, then the upstream step, and last_error tells what was recorded. The later tests
 * leave the listener out and run read_head or relay_tunnel_with_budget directly on accepted
 * sockets. Where a helper thread blocks on a read, its connection must be ended before the thread
 * is joined.
 */
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "app/dispatcher.hpp"
#include "proxies/http_header_proxy.hpp"
#include "runtime/asio.hpp"
#include "testing/command_harness.hpp"
#include "testing/relay_flood.hpp"
#include "testing/run_coroutine.hpp"

namespace quelmar::http_header_proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

const auto loopback = asio::ip::address_v4::loopback();

// Blocks until the peer closes. Any error ends the loop, so a reset looks the same as an orderly
// end of stream and the caller gets whatever arrived before it.
std::string read_to_end(tcp::socket& socket) {
  std::string out;
  std::array<char, 4096> buf{};
  for (;;) {
    boost::system::error_code ec;
    const auto n = socket.read_some(asio::buffer(buf), ec);
    out.append(buf.data(), n);
    if (ec) return out;
  }
}

// Reads one byte at a time so that nothing after the blank line is taken from the socket: bytes
// sent behind a head stay there for the next reader, such as the echo loop in answer_then_echo. If
// the connection ends early, the partial head is returned.
std::string read_until_blank_line(tcp::socket& socket) {
  std::string out;
  char c = 0;
  while (!out.ends_with("\r\n\r\n")) {
    boost::system::error_code ec;
    if (asio::read(socket, asio::buffer(&c, 1), ec) != 1) return out;
    out.push_back(c);
  }
  return out;
}

/// A scripted upstream proxy on its own thread: accepts one connection, records the head it
/// receives and plays `script` on the socket.
class ScriptedUpstream {
 public:
  using Script = std::function<void(tcp::socket&)>;
  // Port 0 lets the system pick a free port, which port() then reports. The acceptor listens
  // before the thread starts, so a client may connect as soon as the constructor returns. The
  // thread starts in the body, when all the members it uses have been built.
  explicit ScriptedUpstream(Script script) : m_acceptor(m_io, tcp::endpoint(loopback, 0)) {
    m_thread = std::thread([this, script = std::move(script)] {
      tcp::socket socket(m_io);
      boost::system::error_code ec;
      m_acceptor.accept(socket, ec);
      // The destructor's own connection also completes the accept; m_closing tells it from a real
      // client, so the script isn't run for it.
      if (ec || m_closing) return;
      m_head = read_until_blank_line(socket);
      script(socket);
    });
  }
  // The flag must be set before the wake-up connection is made, or the thread could take that
  // connection for a client. If a client was already served, the extra connection just waits in
  // the listen queue, and the join lasts until the script returns.
  ~ScriptedUpstream() {
    m_closing = true;
    {
      // Wakes the accept when nobody came.
      asio::io_context io;
      tcp::socket poke(io);
      boost::system::error_code ec;
      poke.connect(tcp::endpoint(loopback, port()), ec);
    }
    m_thread.join();
  }
  [[nodiscard]] std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }
  /// The CONNECT head received; read after the connection ended.
  [[nodiscard]] std::string head() {
    // The join makes m_head readable here without a lock, since the thread that wrote it has
    // ended. It blocks until the script returns, so a client of an echoing script must be closed
    // first. The empty replacement thread keeps m_thread joinable for the destructor and for a
    // second call.
    m_thread.join();
    m_thread = std::thread([] {});
    return m_head;
  }

 private:
  asio::io_context m_io;
  tcp::acceptor m_acceptor;
  std::atomic<bool> m_closing{false};
  std::string m_head;
  std::thread m_thread;
};

// The answer goes out in full before anything is echoed, so bytes placed behind its blank line
// reach the client ahead of the echo. The loop ends when the peer closes or a write fails.
void answer_then_echo(tcp::socket& socket, std::string_view answer) {
  asio::write(socket, asio::buffer(answer));
  std::array<char, 4096> buf{};
  for (;;) {
    boost::system::error_code ec;
    const auto n = socket.read_some(asio::buffer(buf), ec);
    if (ec) return;
    asio::write(socket, asio::buffer(buf.data(), n), ec);
    if (ec) return;
  }
}

/// A loopback port that refuses connections for as long as the test runs: the socket is bound
/// but never listens, so no other test running beside this one can be handed the same port.
std::uint16_t closed_port() {
  static asio::io_context io;
  // Keeps each bound socket until the process exits, so its port stays taken. Declared after io
  // because the sockets must be destroyed before their context.
  static std::vector<std::unique_ptr<tcp::socket>> held;
  auto socket = std::make_unique<tcp::socket>(io, tcp::v4());
  socket->bind(tcp::endpoint(loopback, 0));
  const auto port = socket->local_endpoint().port();
  held.push_back(std::move(socket));
  return port;
}

// Builds the forwarder's own plain-text replies. Content-Length is the body's byte count, and the
// body is passed with its trailing CRLF, so those two bytes are counted as well.
std::string plain_reply(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// Written out whole rather than built with plain_reply because of the extra Proxy-Authenticate
// line. The 31 is the 29 characters of the sentence plus CRLF.
const std::string reply_407 =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"Quelmar local proxy\"\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 31\r\nConnection: close\r\n\r\n"
    "Proxy authentication required\r\n";

/// Two loopback connections for a tunnel: the far ends, blocking, for the test's threads, and
/// the tunnel's ends on the harness's executor.
struct TunnelEnds {
  // One thread can do both halves, because a connect to a listening loopback socket completes
  // before accept is called. Each connect is followed by its own accept, so the pairs can't be
  // mixed up. The accepted sockets belong to io; release detaches the native handle so that it can
  // be wrapped again on the executor that runs the tunnel.
  explicit TunnelEnds(const asio::any_io_executor& executor) {
    tcp::acceptor acceptor(io, tcp::endpoint(loopback, 0));
    client_end.connect(acceptor.local_endpoint());
    client = std::make_shared<tcp::socket>(executor, tcp::v4(), acceptor.accept().release());
    upstream_end.connect(acceptor.local_endpoint());
    upstream = std::make_shared<tcp::socket>(executor, tcp::v4(), acceptor.accept().release());
  }
  // Must stay ahead of the blocking sockets, which are built on it and have to be destroyed first.
  asio::io_context io;
  tcp::socket client_end{io}, upstream_end{io};
  std::shared_ptr<tcp::socket> client, upstream;
};

// The harness is declared before state and therefore outlives it. Each test gets a fresh
// credential, and the request helpers read it from the fixture, so they match whichever forwarder
// start has put in state.
class HttpHeaderForwarderTest : public ::testing::Test {
 protected:
  dispatcher::Registry registry;
  test_support::Harness harness{registry, 4};
  HttpHeaderProxyState state;
  std::shared_ptr<const proxy_security::ProxyAccessCredential> credential =
      proxy_security::ProxyAccessCredential::generate();

  // Stops the forwarder while the harness's executor can still run the coroutine; members are
  // destroyed only after this body.
  ~HttpHeaderForwarderTest() override {
    test_support::run_coroutine(harness.executor(), [&] { return stop_header_proxy(state); });
  }

  /// Starts a forwarder in `state` towards 127.0.0.1:upstream_port, pinned to api.example:443.
  HttpConnectProxy& start(std::uint16_t upstream_port, std::vector<InjectedHeader> headers = {},
                          std::optional<std::string> upstream_authorization = std::nullopt) {
    auto config = std::make_shared<HttpConnectProxyConfig>();
    config->credential = credential;
    config->upstream_host = "127.0.0.1";
    config->upstream_port = upstream_port;
    if (upstream_authorization) config->upstream_authorization = SecretString(*upstream_authorization);
    config->headers = std::move(headers);
    config->api_host = "api.example";
    config->api_port = 443;
    // One second each keeps the tests that wait for a time-out short. The text expected in the
    // "hangs" case below contains this value as "within 1s", so the two change together.
    config->timeouts = {std::chrono::seconds{1}, std::chrono::seconds{1}, std::chrono::seconds{1},
                        std::chrono::seconds{1}};
    auto started = test_support::run_coroutine(harness.executor(), [&] {
      return HttpConnectProxy::start(std::shared_ptr<const HttpConnectProxyConfig>(config));
    });
    EXPECT_TRUE(started) << started.error().message();
    state.proxy = std::move(*started);
    return *state.proxy;
  }

  // A complete header line with its CRLF, so it can be placed in a request as it is, or twice for
  // the duplicate case.
  std::string auth_line() const {
    return "Proxy-Authorization: " + std::string(credential->basic_authorization().expose()) + "\r\n";
  }
  std::string connect_head(std::string_view target = "api.example:443") const {
    return "CONNECT " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(target) + "\r\n" + auth_line() +
           "\r\n";
  }

  /// Sends `bytes` and reads until the forwarder closes.
  std::string exchange(std::string_view bytes) {
    // A new connection for each call. It returns only when the forwarder closes, so it suits
    // refusals and failures; on a tunnel that stays open it would block.
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(loopback, state.proxy->port()));
    asio::write(socket, asio::buffer(bytes));
    return read_to_end(socket);
  }

  std::optional<std::string> last_error() {
    return test_support::run_coroutine(harness.executor(), [&] { return last_error_of(state); });
  }
};

// A wrong method or a foreign target still gets 407, so a client without the credential learns
// nothing of the later checks. Two correct credential lines are refused like none at all, and one
// sent behind the blank line doesn't count, since the head has already ended there.
TEST_F(HttpHeaderForwarderTest, LocalCredentialIsRequiredBeforeAnythingElse) {
  start(closed_port());
  const std::string basic(credential->basic_authorization().expose());
  struct Case {
    std::string label;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"missing", "CONNECT api.example:443 HTTP/1.1\r\nHost: api.example:443\r\n\r\n"},
      {"wrong", "CONNECT api.example:443 HTTP/1.1\r\nProxy-Authorization: Basic cXVlbG1hcjp4\r\n\r\n"},
      {"twice", "CONNECT api.example:443 HTTP/1.1\r\n" + auth_line() + auth_line() + "\r\n"},
      {"after the blank line", "CONNECT api.example:443 HTTP/1.1\r\n\r\n" + auth_line() + "\r\n"},
      {"not a CONNECT, still 407 first", "GET / HTTP/1.1\r\n\r\n"},
      {"to another host, still 407 first", "CONNECT evil:443 HTTP/1.1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(exchange(c.request), reply_407);
  }
  // A lower-case name with a tab and trailing blanks is accepted (and then pinned: 403 here).
  EXPECT_EQ(
      exchange("CONNECT evil:443 HTTP/1.1\r\nproxy-authorization:\t" + basic + "  \r\n\r\n"),
      plain_reply("403 Forbidden", "Quelmar's proxy-header forwarder only tunnels to this context's API server\r\n"));
}

// The cases follow the order of the checks: method, form of the target, pinned host and port, then
// the connection to the upstream. "API.Example:443" gets as far as the 502, which shows that the
// pin ignores the case of the host name.
TEST_F(HttpHeaderForwarderTest, RefusalsBeforeTheUpstreamAreByteExact) {
  start(closed_port());
  struct Case {
    std::string label;
    std::string request;
    std::string reply;
  };
  const std::string forbidden =
      plain_reply("403 Forbidden", "Quelmar's proxy-header forwarder only tunnels to this context's API server\r\n");
  const std::vector<Case> cases = {
      {"GET", "GET http://api.example/ HTTP/1.1\r\n" + auth_line() + "\r\n",
       plain_reply(
           "501 Not Implemented",
           "Quelmar's proxy-header forwarder only supports HTTP CONNECT (https:// API servers). Received: GET\r\n")},
      {"malformed target", "CONNECT api.example HTTP/1.1\r\n" + auth_line() + "\r\n",
       plain_reply("400 Bad Request", "Malformed CONNECT request\r\n")},
      {"empty request line", "\r\n" + auth_line() + "\r\n",
       plain_reply("400 Bad Request", "Malformed CONNECT request\r\n")},
      {"other port", connect_head("api.example:6443"), forbidden},
      {"other host", connect_head("kubernetes:443"), forbidden},
      {"refused upstream", connect_head("API.Example:443"),
       plain_reply("502 Bad Gateway", "Cannot reach the proxy\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(exchange(c.request), c.reply);
  }
  // None of these reached an upstream reply: nothing is recorded.
  EXPECT_EQ(last_error(), std::nullopt);
}

TEST_F(HttpHeaderForwarderTest, TunnelCarriesInjectedHeadersInOrderAndInitialData) {
  ScriptedUpstream upstream(
      [](tcp::socket& s) { answer_then_echo(s, "HTTP/1.1 200 Connection established\r\n\r\nHI"); });
  std::vector<InjectedHeader> headers;
  headers.push_back(validate_header("X-Zeta", "z secret").value());
  headers.push_back(validate_header("x-alpha", "a\tb").value());
  // The last argument is the forwarder's own authorization towards the upstream. The head expected
  // at the end holds this value and not the client's local credential, which must not travel on.
  start(upstream.port(), std::move(headers), "Basic dXJsOnB3");
  // Planted so that the empty last error further down proves that an accepted CONNECT clears an
  // earlier failure, not just that none was recorded.
  state.proxy->last_error()->set("an older failure");

  asio::io_context io;
  tcp::socket client(io);
  client.connect(tcp::endpoint(loopback, state.proxy->port()));
  // PING goes out in the same write as the head, before any reply. The forwarder has to pass on
  // what it read beyond the blank line, or these bytes would be lost.
  const std::string sent = connect_head() + "PING";
  asio::write(client, asio::buffer(sent));
  // HI came in behind the upstream's own blank line and PING is the echo of the early client
  // bytes, so data picked up with either head must arrive, and in this order.
  const std::string expected = "HTTP/1.1 200 Connection established\r\n\r\nHIPING";
  std::string got(expected.size(), '\0');
  asio::read(client, asio::buffer(got));
  EXPECT_EQ(got, expected);
  asio::write(client, asio::buffer(std::string_view("more")));
  std::string echoed(4, '\0');
  asio::read(client, asio::buffer(echoed));
  EXPECT_EQ(echoed, "more");
  EXPECT_EQ(last_error(), std::nullopt);
  // Ends the echo loop in the upstream's script; without it head() would wait for ever on its
  // thread.
  client.close();

  EXPECT_EQ(upstream.head(),
            "CONNECT api.example:443 HTTP/1.1\r\nHost: api.example:443\r\nProxy-Authorization: Basic dXJsOnB3\r\n"
            "X-Zeta: z secret\r\nx-alpha: a\tb\r\n\r\n");
}

TEST_F(HttpHeaderForwarderTest, TheUpstreamIsAskedForThePortAsANumber) {
  // A port written with a sign or leading zeros is the API server's port, but an upstream proxy
  // may read such text otherwise (0443 as octal, +443 not at all): it is sent as a plain number.
  for (const std::string written : {"api.example:0443", "api.example:+443", "API.example:00000443"}) {
    SCOPED_TRACE(written);
    ScriptedUpstream upstream([](tcp::socket& s) { answer_then_echo(s, "HTTP/1.1 200 OK\r\n\r\n"); });
    start(upstream.port());
    asio::io_context io;
    tcp::socket client(io);
    client.connect(tcp::endpoint(loopback, state.proxy->port()));
    asio::write(client, asio::buffer(connect_head(written)));
    EXPECT_EQ(read_until_blank_line(client), "HTTP/1.1 200 OK\r\n\r\n");
    client.close();
    // Cut from the text as written, so the expectation also says that the host keeps its case:
    // "API.example:00000443" must be asked for as "API.example:443", in both the request line and
    // the Host header.
    const std::string host = written.substr(0, written.find(':'));
    EXPECT_EQ(upstream.head(), "CONNECT " + host + ":443 HTTP/1.1\r\nHost: " + host + ":443\r\n\r\n");
    // Ends this round's forwarder before the next start puts another one in state.
    test_support::run_coroutine(harness.executor(), [&] { return stop_header_proxy(state); });
  }
}

// A refusal by the upstream reaches the client as the upstream's own head, while silence or a
// broken head is turned into the forwarder's 504 or 502. In the 407 case the upstream's "body" is
// left out of the reply. The advice about authentication is expected for 407 alone; a 403 is
// recorded without it.
TEST_F(HttpHeaderForwarderTest, UpstreamFailuresAreRelayedAndRecorded) {
  struct Case {
    std::string label;
    ScriptedUpstream::Script script;
    std::string reply;  // what the client receives
    std::string last_error;
  };
  const std::string auth_advice =
      ". The proxy requires authentication - check the proxy headers configured for this context (Settings -> "
      "Kubeconfig -> context -> HTTP/HTTPS Proxy).";
  const std::vector<Case> cases = {
      {"407",
       [](tcp::socket& s) {
         asio::write(s,
                     asio::buffer(std::string_view("HTTP/1.1 407 Proxy Authentication Required\r\nX: 1\r\n\r\nbody")));
         // Holds the upstream's side open until the forwarder hangs up, so it is the forwarder,
         // not the script's return, that ends the connection.
         read_to_end(s);
       },
       "HTTP/1.1 407 Proxy Authentication Required\r\nX: 1\r\n\r\n",
       "Proxy 127.0.0.1:{port} rejected CONNECT to api.example:443: HTTP/1.1 407 Proxy Authentication Required" +
           auth_advice},
      {"403",
       [](tcp::socket& s) {
         asio::write(s, asio::buffer(std::string_view("HTTP/1.0 403 Forbidden\r\n\r\n")));
         read_to_end(s);
       },
       "HTTP/1.0 403 Forbidden\r\n\r\n",
       "Proxy 127.0.0.1:{port} rejected CONNECT to api.example:443: HTTP/1.0 403 Forbidden"},
      {"hangs", [](tcp::socket& s) { read_to_end(s); }, plain_reply("504 Gateway Timeout", "Proxy did not answer\r\n"),
       "Proxy 127.0.0.1:{port} accepted the connection but sent no CONNECT response for api.example:443 within 1s. "
       "It is most likely unable to resolve or reach api.example:443."},
      {"closes mid-head", [](tcp::socket& s) { asio::write(s, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\n"))); },
       plain_reply("502 Bad Gateway", "Bad response from the proxy\r\n"),
       "Proxy 127.0.0.1:{port} sent a CONNECT response for api.example:443 that could not be read: Connection closed "
       "before the end of the HTTP head"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedUpstream upstream(c.script);
    start(upstream.port());
    EXPECT_EQ(exchange(connect_head()), c.reply);
    std::string expected = c.last_error;
    // The upstream's port is known only once it is listening, so the table carries a placeholder;
    // 6 is the length of "{port}".
    expected.replace(expected.find("{port}"), 6, std::to_string(upstream.port()));
    EXPECT_EQ(last_error(), expected);
    EXPECT_EQ(upstream.head().rfind("CONNECT api.example:443 HTTP/1.1\r\n", 0), 0u);
    test_support::run_coroutine(harness.executor(), [&] { return stop_header_proxy(state); });
  }
}

// The 502 is the sign of success here: with a closed upstream port it can be reached only after
// the credential and the target have been accepted. A client shut out by the idle connections
// would get an empty reply instead.
TEST_F(HttpHeaderForwarderTest, IdleConnectionsNeverShutOutAnAuthenticatedClient) {
  auto& proxy = start(closed_port());
  asio::io_context io;
  const std::string served = plain_reply("502 Bad Gateway", "Cannot reach the proxy\r\n");
  // The second round stands for the flood reconnecting what the forwarder closed.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The returned sockets have to stay in scope, since dropping them would close the idle
    // connections before the authenticated request is made. They close at the end of each round.
    const auto idle = test_support::fill_handshake_pool(io, proxy.port(), *proxy.budget());
    ASSERT_FALSE(idle.empty()) << "the handshake pool never filled";
    EXPECT_EQ(proxy.budget()->tracked_addresses(), 0u) << "no idle connection holds a counted slot";
    EXPECT_EQ(exchange(connect_head()), served) << "the client got past its credential to the upstream step";
  }
}

TEST_F(HttpHeaderForwarderTest, AFloodOfSilentConnectionsNeverCutsAClientMidHandshake) {
  auto& proxy = start(closed_port());
  asio::io_context io;
  const std::string head = connect_head();
  tcp::socket client(io);
  client.connect(tcp::endpoint(loopback, proxy.port()));
  // Sends "CONNECT ap" and stops, so this client is in the middle of its handshake when the flood
  // arrives.
  asio::write(client, asio::buffer(head.substr(0, 10)));
  // A flood over many loopback addresses, from the client's own too, of connections that never
  // send a byte; then a later client whose refusal shows that the forwarder took the flood in.
  std::vector<tcp::socket> flood;
  for (int a = 1; a <= 100; ++a) test_support::open_idle(io, flood, "127.0.0." + std::to_string(a), proxy.port(), 3);
  EXPECT_EQ(exchange("GET / HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 407 ", 0), 0u);

  boost::system::error_code ec;
  // Errors are collected instead of thrown: a client cut off during the flood then shows up as a
  // short or empty reply in the final comparison.
  asio::write(client, asio::buffer(head.substr(10)), ec);
  std::string reply;
  char buf[512];
  for (;;) {
    const auto n = client.read_some(asio::buffer(buf), ec);
    if (ec) break;
    reply.append(buf, n);
  }
  EXPECT_EQ(reply, plain_reply("502 Bad Gateway", "Cannot reach the proxy\r\n")) << "served after the flood";
}

/// An upstream proxy that accepts every CONNECT and holds its tunnels open.
class HoldingUpstream {
 public:
  // Unlike ScriptedUpstream it takes any number of connections, one after the other. The thread
  // starts in the body because it uses the acceptor and m_held, which must exist by then.
  HoldingUpstream() : m_acceptor(m_io, tcp::endpoint(loopback, 0)) {
    m_thread = std::thread([this] {
      for (;;) {
        tcp::socket socket(m_io);
        boost::system::error_code ec;
        m_acceptor.accept(socket, ec);
        if (ec) return;
        read_until_blank_line(socket);
        asio::write(socket, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\n\r\n")), ec);
        // Keeping the socket is what keeps the tunnel open; it would close at the end of the
        // iteration otherwise. Only the accept thread touches this vector until it has been
        // joined.
        m_held.push_back(std::move(socket));
      }
    });
  }
  ~HoldingUpstream() {
    // Wakes the blocked accept; closing alone would not.
    ::shutdown(m_acceptor.native_handle(), SHUT_RDWR);
    m_thread.join();
  }
  [[nodiscard]] std::uint16_t port() const { return m_port; }

 private:
  asio::io_context m_io;
  tcp::acceptor m_acceptor;
  // Read once during construction, after m_acceptor and before the thread starts, so port() never
  // has to touch the acceptor while the thread is using it.
  std::uint16_t m_port = m_acceptor.local_endpoint().port();
  std::vector<tcp::socket> m_held;
  std::thread m_thread;
};

TEST_F(HttpHeaderForwarderTest, The33rdAuthenticatedConnectionFromOneAddressIsClosedWithoutAByte) {
  HoldingUpstream upstream;
  auto& proxy = start(upstream.port());
  asio::io_context io;
  std::vector<tcp::socket> tunnels;
  // Each round waits for its 200 before the next begins, so all 32 connections are past their
  // credential and counted when the limit is tested.
  for (int i = 0; i < 32; ++i) {
    tunnels.emplace_back(io);
    tunnels.back().connect(tcp::endpoint(loopback, proxy.port()));
    asio::write(tunnels.back(), asio::buffer(connect_head()));
    ASSERT_EQ(read_until_blank_line(tunnels.back()), "HTTP/1.1 200 OK\r\n\r\n") << i;
  }
  EXPECT_EQ(proxy.budget()->open_from(loopback), 32u);
  // An empty string means that the connection was closed without even an error reply, although the
  // credential was right.
  EXPECT_EQ(exchange(connect_head()), "");
  tunnels.pop_back();
  // The forwarder notices the closed tunnel on its own threads, so the count falls to 31 some time
  // after pop_back and has to be polled. Connecting again before that could be refused.
  ASSERT_TRUE(test_support::eventually([&] { return proxy.budget()->open_from(loopback) == 31; }));
  tcp::socket again(io);
  again.connect(tcp::endpoint(loopback, proxy.port()));
  asio::write(again, asio::buffer(connect_head()));
  EXPECT_EQ(read_until_blank_line(again), "HTTP/1.1 200 OK\r\n\r\n") << "admitted again after one ended";
}

TEST_F(HttpHeaderForwarderTest, SilentClientsAndOversizedHeadsGetNoReply) {
  start(closed_port());
  EXPECT_EQ(exchange(""), "");  // nothing sent: closed after the head time-out
  // There is no blank line in these 20000 bytes, so the head passes its size limit before it is
  // complete. It is dropped silently because no credential has been seen.
  EXPECT_EQ(exchange(std::string(20000, 'a')), "");
}

TEST_F(HttpHeaderForwarderTest, CommandsStopAndReadTheLastError) {
  // Stopping with no forwarder running, and asking for an error when there is none, both have to
  // answer null instead of failing. The quotes in the planted message check that the answer is
  // escaped as JSON.
  ASSERT_TRUE(registry.add_all(commands(state)));
  EXPECT_EQ(harness.invoke("remove_http_header_proxy").json, "null");
  EXPECT_EQ(harness.invoke("get_http_header_proxy_last_error").json, "null");
  start(closed_port());
  EXPECT_EQ(harness.invoke("get_http_header_proxy_last_error").json, "null");
  state.proxy->last_error()->set("Proxy p:1 rejected \"x\"");
  EXPECT_EQ(harness.invoke("get_http_header_proxy_last_error").json, R"("Proxy p:1 rejected \"x\"")");
  // Taken before the removal, after which the port can no longer be asked of the forwarder.
  const auto port = state.proxy->port();
  EXPECT_EQ(harness.invoke("remove_http_header_proxy").json, "null");
  EXPECT_EQ(harness.invoke("get_http_header_proxy_last_error").json, "null");
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(loopback, port), ec);
  EXPECT_TRUE(ec) << "the listener is closed after removal";
}

/// read_head on its own: the size is checked before each read of at most 1024 bytes.
TEST_F(HttpHeaderForwarderTest, ReadHeadBoundary) {
  struct Case {
    std::string label;
    std::string bytes;
    std::size_t limit;
    std::string error;  // empty: the head is everything up to the blank line
  };
  // Makes a head of exactly size bytes, of which the last four are the blank line; size must be at
  // least 4, or the subtraction wraps.
  const auto head_of = [](std::size_t size) { return std::string(size - 4, 'h') + "\r\n\r\n"; };
  const std::vector<Case> cases = {
      {"ends exactly at the limit", head_of(4096), 4096, ""},
      {"ends one byte past the limit", head_of(4097), 4096,
       "HTTP head exceeded the maximum size before its terminating blank line"},
      {"ends inside the read that crosses the limit", head_of(3050) + "tail", 3000, ""},
      {"closed early", "abc\r\n", 4096, "Connection closed before the end of the HTTP head"},
  };
  // With a limit of 4096, a head of 4096 is complete after four reads of 1024. One of 4097 is
  // still a byte short then, and the next check refuses it. With a limit of 3000, the check passes
  // at 2048 and the third read brings all 3054 bytes, so the 3050-byte head is accepted and "tail"
  // becomes the rest.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(loopback, 0));
    tcp::socket writer(io);
    writer.connect(acceptor.local_endpoint());
    auto reader = std::make_shared<tcp::socket>(acceptor.accept());
    asio::write(writer, asio::buffer(c.bytes));
    // Gives the reader an end of stream after the last byte; the "closed early" case would
    // otherwise wait for more.
    writer.shutdown(tcp::socket::shutdown_send);
    auto socket = std::make_shared<tcp::socket>(harness.executor(), tcp::v4(), reader->release());
    auto result = test_support::run_coroutine(harness.executor(), [&] { return read_head(*socket, c.limit); });
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().message();
      const auto end = c.bytes.find("\r\n\r\n") + 4;
      EXPECT_EQ(result->head, c.bytes.substr(0, end));
      EXPECT_EQ(result->rest, c.bytes.substr(end));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

// The budget is 1000 bytes and may be used up exactly. Bytes passed on before the tunnel count
// towards it: 900 already sent plus 101 makes 1001, one too many, although the tunnel itself
// carries only 101.
TEST_F(HttpHeaderForwarderTest, TunnelEndsWhenADirectionOverrunsItsBudget) {
  struct Case {
    std::string label;
    std::uint64_t already_sent;  // the head's initial data, counted before the tunnel
    std::size_t sent;
    std::string error;  // empty: the tunnel ends cleanly at the client's end of stream
  };
  const std::vector<Case> cases = {
      {"exactly the budget", 0, 1000, ""},
      {"one byte over", 0, 1001, "CONNECT tunnel client-to-upstream byte budget exceeded"},
      {"initial data counts", 900, 101, "CONNECT tunnel client-to-upstream byte budget exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TunnelEnds ends(harness.executor());
    auto &client_end = ends.client_end, &upstream_end = ends.upstream_end;
    auto &client = ends.client, &upstream = ends.upstream;

    std::thread reader([&] {
      read_to_end(upstream_end);
      // Ends the other direction once the client's bytes are through, so that in the case within
      // budget both directions finish and the relay can return.
      upstream_end.shutdown(tcp::socket::shutdown_send);
    });
    asio::write(client_end, asio::buffer(std::string(c.sent, 'x')));
    client_end.shutdown(tcp::socket::shutdown_send);
    auto result = test_support::run_coroutine(
        harness.executor(), [&] { return relay_tunnel_with_budget(*client, *upstream, c.already_sent, 0, 1000); });
    // After an overrun the reader may still be waiting for an end of stream. Closing the tunnel's
    // ends supplies it, so this has to come before the join.
    client->close();
    upstream->close();
    reader.join();
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().message();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

// The client's end of stream has to be passed to the server while the way back stays open. If it
// were held back, the server would never answer; if it ended both directions, the answer would be
// lost.
TEST_F(HttpHeaderForwarderTest, AClientThatHalfClosesStillGetsTheWholeAnswer) {
  TunnelEnds ends(harness.executor());
  auto &client_end = ends.client_end, &upstream_end = ends.upstream_end;
  // The far server answers only once the client has sent all it will, then closes.
  std::thread server([&] {
    const std::string asked = read_to_end(upstream_end);
    asio::write(upstream_end, asio::buffer("answer to " + asked));
    upstream_end.close();
  });
  asio::write(client_end, asio::buffer(std::string_view("question")));
  client_end.shutdown(tcp::socket::shutdown_send);
  std::string answer;
  std::thread client_reader([&] { answer = read_to_end(client_end); });
  auto result = test_support::run_coroutine(
      harness.executor(), [&] { return relay_tunnel_with_budget(*ends.client, *ends.upstream, 0, 0, 1u << 30); });
  ends.client->close();
  ends.upstream->close();
  server.join();
  client_reader.join();
  EXPECT_TRUE(result) << result.error().message();
  EXPECT_EQ(answer, "answer to question");
}

TEST_F(HttpHeaderForwarderTest, BulkStreamsCrossTheTunnelWholeBothWays) {
  // Larger than the tunnel's small and bulk buffers, so the buffer grows on the way.
  const auto pattern = [](std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    // The i * 131 term alone repeats every 256 bytes. The i / 4099 term shifts it by one after
    // each 4099 bytes, so a block that is lost, doubled or swapped changes the comparison. With
    // seed 7 the first two bytes are 7 and 138, and byte 256 is 7 again.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed + i / 4099) & 0xff);
    return bytes;
  };
  // 3145728 bytes go up and 2109497 come down. The different lengths and seeds make a mix-up of
  // the two directions visible.
  const std::string up = pattern(3 << 20, 7), down = pattern((2 << 20) + 12345, 11);
  TunnelEnds ends(harness.executor());
  auto &client_end = ends.client_end, &upstream_end = ends.upstream_end;
  auto &client = ends.client, &upstream = ends.upstream;

  // Each end takes all it expects before it ends its side: the first end of stream ends the
  // whole tunnel.
  const auto exchange = [](tcp::socket& socket, const std::string& out, std::size_t expected, std::string& in) {
    // Writing needs its own thread: if both ends wrote everything before reading, full socket
    // buffers could block both of them.
    std::thread writer([&] { asio::write(socket, asio::buffer(out)); });
    in.assign(expected, '\0');
    boost::system::error_code ec;
    // Cuts the buffer to what really arrived, so an early end shows as a wrong size in the failure
    // message and not as trailing zero bytes.
    in.resize(asio::read(socket, asio::buffer(in), ec));
    writer.join();
    socket.shutdown(tcp::socket::shutdown_send, ec);
  };
  std::string at_upstream, at_client;
  std::thread upstream_side([&] { exchange(upstream_end, down, up.size(), at_upstream); });
  std::thread client_side([&] { exchange(client_end, up, down.size(), at_client); });
  auto result = test_support::run_coroutine(
      harness.executor(), [&] { return relay_tunnel_with_budget(*client, *upstream, 0, 0, 1u << 30); });
  client->close();
  upstream->close();
  upstream_side.join();
  client_side.join();
  EXPECT_TRUE(result) << result.error().message();
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes of binary data on a
  // mismatch.
  EXPECT_TRUE(at_upstream == up) << at_upstream.size() << " of " << up.size() << " bytes, or other bytes";
  EXPECT_TRUE(at_client == down) << at_client.size() << " of " << down.size() << " bytes, or other bytes";
}

}  // namespace
}  // namespace quelmar::http_header_proxy
