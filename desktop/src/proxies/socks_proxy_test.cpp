/*
 * Runs SocksProxy and ProxyState over real loopback sockets, with a fake core and tunnel in place
 * of the SSH side. A relay test starts a proxy through the harness, then plays the client with
 * blocking sockets on the test thread while the accept loops run on the harness's executor. The
 * fake tunnel writes "ok" after the relay's own handshake replies, so a client that reads it has
 * passed the credential check and the budget and has reached serve(). The ProxyState tests go
 * through the dispatcher's commands and watch the set-up counter and the relay slot.
 */
#include "proxies/socks_proxy.hpp"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <thread>

#include "app/dispatcher.hpp"
#include "runtime/asio.hpp"
#include "testing/command_harness.hpp"
#include "testing/relay_flood.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/test_support.hpp"

namespace quelmar::socks_proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

/// A tunnel that greets every client with "ok" and holds the connection until the client
/// goes or the relay stops.
class GreetingTunnel final : public RelayTunnel {
 public:
  // Both counters are atomic because serve() and disconnect() run on the harness's executor while
  // the test thread reads them.
  std::atomic<int> served{0};
  std::atomic<int> disconnects{0};

  asio::awaitable<void> serve(RelayConnection connection) override {
    // Counted before any I/O, so a count of 0 proves that no connection was handed over at all,
    // not just that no greeting got through.
    ++served;
    co_await asio::async_write(connection.socket, asio::buffer(std::string_view("ok")), runtime::use_nothrow);
    // This read is what holds the connection open: it ends when the client closes or sends a byte,
    // or when the relay cancels it. Returning then destroys `connection` with its permit, which
    // gives the budget slot back.
    char byte = 0;
    co_await connection.socket.async_read_some(asio::buffer(&byte, 1), runtime::use_nothrow);
    co_return;
  }
  asio::awaitable<Result<void>> disconnect() override {
    ++disconnects;
    co_return Result<void>{};
  }
};

// Hands out the same tunnel on every connect, so a test can still read the tunnel's counters after
// the relay has let go of it.
class FakeCore final : public RelayCore {
 public:
  std::shared_ptr<GreetingTunnel> tunnel = std::make_shared<GreetingTunnel>();
  std::optional<std::string> refuse;  // the connection error, when set
  // A copy of the password taken during connect; the relay wipes its own once the tunnel is up, so
  // the configuration can't be asked afterwards.
  std::optional<std::string> password_seen;

  asio::awaitable<Result<std::shared_ptr<RelayTunnel>>> connect(const SocksProxyConfig& config,
                                                                std::shared_ptr<HostKeyRejection>) override {
    if (config.ssh_password) password_seen = std::string(config.ssh_password->expose());
    // A refusal comes back as an ordinary connection error, and start() is expected to pass its
    // text on.
    if (refuse) co_return fail(QuelmarError::other(*refuse));
    co_return std::shared_ptr<RelayTunnel>(tunnel);
  }
};

// Port 0 lets the system choose, which keeps tests from colliding. A password is set so that a
// start has something to wipe.
SocksProxyConfig config_on(std::uint16_t port, std::string host = "127.0.0.1") {
  SocksProxyConfig config;
  config.listen_host = std::move(host);
  config.ssh_host = "bastion";
  config.ssh_username = "me";
  config.ssh_password = SecretString("pw");
  config.local_port = port;
  return config;
}

/// Connects, passes the SOCKS5 greeting and the user name and token check, and reads the
/// tunnel's greeting; empty when the connection was refused or closed first. `replies`
/// collects what the relay answered to the handshake.
std::string greeting_from(const std::string& host, std::uint16_t port, std::string_view token,
                          std::string_view user = "quelmar", std::string* replies = nullptr) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address(host), port), ec);
  if (ec) return "";
  // Greeting and credential go out in one write, without waiting for the method reply: 05 01 02
  // offers one method, user name and password, then 01 opens the credential message, followed by
  // the user's length and name and the token's length and bytes. Each length is a single byte, so
  // neither string may exceed 255.
  std::string hello = {0x05, 0x01, 0x02, 0x01, static_cast<char>(user.size())};
  hello.append(user);
  hello.push_back(static_cast<char>(token.size()));
  hello.append(token);
  asio::write(socket, asio::buffer(hello), ec);
  char buf[8] = {};
  // A client that is let in gets four bytes before the tunnel speaks: 05 02 picks the method and
  // 01 00 accepts the credential.
  std::size_t n = asio::read(socket, asio::buffer(buf, 4), ec);
  // Stored before the check and cut to the bytes received, so a connection closed early still
  // shows its partial answer, such as 05 02 alone with n = 2.
  if (replies != nullptr) replies->assign(buf, n);
  // The explicit length 4 is needed because the expected bytes end in a NUL, at which a plain
  // literal would be cut.
  if (ec || std::string_view(buf, 4) != std::string_view("\x05\x02\x01\x00", 4)) return "";
  n = asio::read(socket, asio::buffer(buf, 2), ec);
  if (ec) return "";
  return std::string(buf, n);
}

std::string token(const SocksProxy& proxy) {
  return std::string(proxy.credential()->token().expose());
}

// The registry is declared before the harness because the harness is built from it and members are
// initialised in that order.
class SocksProxyTest : public ::testing::Test {
 protected:
  dispatcher::Registry registry;
  test_support::Harness harness{registry, 4};
  std::shared_ptr<FakeCore> core = std::make_shared<FakeCore>();

  // Blocks the test thread until start() has finished, so the listeners are bound, or the error is
  // known, when this returns. No WSL listener is asked for.
  Result<void> start(SocksProxy& proxy) {
    return test_support::run_coroutine(harness.executor(), [&] { return proxy.start(false); });
  }
  void stop(SocksProxy& proxy) {
    test_support::run_coroutine(harness.executor(), [&] { return proxy.stop(); });
  }
};

// Neither object is started: the credential and the budget come from the constructor, and a token
// of one relay must not open another.
TEST_F(SocksProxyTest, EachObjectHasItsOwnCredentialAndBudget) {
  SocksProxy a(config_on(0), core);
  SocksProxy b(config_on(0), core);
  EXPECT_NE(a.credential()->token().expose(), b.credential()->token().expose());
  EXPECT_NE(a.budget(), b.budget());
  EXPECT_EQ(a.config().listen_host, "127.0.0.1");
  EXPECT_EQ(a.bound_port(), 0) << "nothing is bound before start";
}

TEST_F(SocksProxyTest, StartsOnTheBoundPortWipesThePasswordAndStops) {
  SocksProxy proxy(config_on(0), core);
  ASSERT_TRUE(start(proxy));
  EXPECT_EQ(core->password_seen, "pw");
  EXPECT_FALSE(proxy.config().ssh_password) << "the password is gone once the tunnel is up";
  const auto port = proxy.bound_port();
  ASSERT_NE(port, 0) << "port 0 asks the system for one; the relay reports which";
  EXPECT_EQ(greeting_from("127.0.0.1", port, token(proxy)), "ok");
  // ::1 is bound only where the system allows it, so the IPv6 check runs only when a second
  // listener exists.
  if (proxy.listener_count() == 2) {
    EXPECT_EQ(greeting_from("::1", port, token(proxy)), "ok") << "IPv6 listens on the same port";
  }

  stop(proxy);
  EXPECT_EQ(core->tunnel->disconnects.load(), 1);
  EXPECT_EQ(greeting_from("127.0.0.1", port, token(proxy)), "") << "the listener is closed after stop";
  stop(proxy);  // a second stop finds nothing to do
  EXPECT_EQ(core->tunnel->disconnects.load(), 1);
}

TEST_F(SocksProxyTest, StopEndsOpenClientConnections) {
  SocksProxy proxy(config_on(0), core);
  ASSERT_TRUE(start(proxy));
  asio::io_context io;
  tcp::socket client(io);
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy.bound_port()));
  std::string hello = {0x05, 0x01, 0x02, 0x01, 0x07};
  // The token's length is written out as 64 here; with a token of another length the relay would
  // read the credential message wrongly.
  hello.append("quelmar").push_back(64);
  hello.append(token(proxy));
  asio::write(client, asio::buffer(hello));
  char buf[6];
  // Reading all six bytes, "ok" included, makes sure the connection is inside serve() before
  // stop() is called.
  asio::read(client, asio::buffer(buf));
  EXPECT_EQ(std::string_view(buf, 6), std::string_view("\x05\x02\x01\x00ok", 6));
  stop(proxy);
  boost::system::error_code ec;
  asio::read(client, asio::buffer(buf, 1), ec);
  // The client sees an orderly end or a reset depending on how the relay's socket was torn down;
  // either proves that the connection ended.
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  // Nothing may still be counted when stop() returns, so the connection's permit has to be
  // released before that and not some time later.
  EXPECT_EQ(proxy.budget()->tracked_addresses(), 0u);
}

TEST_F(SocksProxyTest, RefusesClientsWithoutTheInstanceCredential) {
  SocksProxy proxy(config_on(0), core);
  SocksProxy other(config_on(0), core);
  ASSERT_TRUE(start(proxy));
  // One refused login per row. `replies` is everything the relay may answer: 05 02 accepts the
  // method, then 01 01 rejects the credential.
  struct Case {
    const char* name;
    std::string user;
    std::string password;
    std::string replies;
  };
  const Case cases[] = {
      {"another relay's token", "quelmar", token(other), std::string("\x05\x02\x01\x01", 4)},
      {"the token in upper case", "quelmar",
       [&] {
         // Changes only the letters' case, so this row fails if the token were ever compared
         // without regard to case.
         auto t = token(proxy);
         for (auto& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return t;
       }(),
       std::string("\x05\x02\x01\x01", 4)},
      {"another user", "Quelmar", token(proxy), std::string("\x05\x02\x01\x01", 4)},
      {"an empty password", "quelmar", "", std::string("\x05\x02\x01\x01", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string replies;
    EXPECT_EQ(greeting_from("127.0.0.1", proxy.bound_port(), c.password, c.user, &replies), "");
    EXPECT_EQ(replies, c.replies);
  }
  // A client offering only "no authentication" is answered 05 FF.
  asio::io_context io;
  tcp::socket client(io);
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy.bound_port()));
  // One method offered, 00 for no authentication; the relay has to turn it down instead of falling
  // back to it.
  asio::write(client, asio::buffer(std::string("\x05\x01\x00", 3)));
  char buf[2];
  asio::read(client, asio::buffer(buf));
  EXPECT_EQ(std::string_view(buf, 2), std::string_view("\x05\xff", 2));
  // Covers the four rejected logins and the client without a usable method.
  EXPECT_EQ(core->tunnel->served.load(), 0) << "no refused client reaches the tunnel";
  stop(proxy);
}

/// A connection that passed the handshake and got the tunnel's greeting; closed when refused.
tcp::socket authenticated_client(asio::io_context& io, const tcp::endpoint& relay, std::string_view token) {
  tcp::socket socket(io);
  socket.connect(relay);
  std::string hello = {0x05, 0x01, 0x02, 0x01, 0x07};
  hello.append("quelmar").push_back(static_cast<char>(token.size()));
  hello.append(token);
  asio::write(socket, asio::buffer(hello));
  char buf[6];
  boost::system::error_code ec;
  asio::read(socket, asio::buffer(buf), ec);
  // A refused client is returned as a closed socket, so callers test is_open() and need no error
  // code. The tunnel's "ok" is part of the comparison, so an open socket is one being served.
  if (ec || std::string_view(buf, 6) != std::string_view("\x05\x02\x01\x00ok", 6)) socket.close();
  return socket;
}

TEST_F(SocksProxyTest, The33rdAuthenticatedConnectionFromOneAddressIsClosedWithoutAReply) {
  SocksProxy proxy(config_on(0), core);
  ASSERT_TRUE(start(proxy));
  asio::io_context io;
  // Keeps every accepted client alive; a socket that went out of scope would close and free its
  // slot before the limit is reached.
  std::vector<tcp::socket> open;
  const tcp::endpoint relay(asio::ip::make_address("127.0.0.1"), proxy.bound_port());
  for (int i = 0; i < 32; ++i) {
    open.push_back(authenticated_client(io, relay, token(proxy)));
    ASSERT_TRUE(open.back().is_open()) << i;
  }
  EXPECT_EQ(proxy.budget()->open_from(relay.address()), 32u);
  std::string replies;
  EXPECT_EQ(greeting_from("127.0.0.1", proxy.bound_port(), token(proxy), "quelmar", &replies), "");
  EXPECT_EQ(replies, std::string("\x05\x02", 2)) << "closed once its credential checked out, without 01 00";
  if (proxy.listener_count() == 2) {
    EXPECT_EQ(greeting_from("::1", proxy.bound_port(), token(proxy)), "ok") << "another address is still admitted";
  }
  // Closing one client ends the fake tunnel's read, but the relay notices on its own executor, so
  // the count is polled until it falls from 32 to 31 before the next login.
  open.pop_back();
  ASSERT_TRUE(test_support::eventually([&] { return proxy.budget()->open_from(relay.address()) == 31; }));
  EXPECT_EQ(greeting_from("127.0.0.1", proxy.bound_port(), token(proxy)), "ok") << "admitted again after one ended";
  stop(proxy);
}

TEST_F(SocksProxyTest, IdleConnectionsNeverShutOutAnAuthenticatedClient) {
  SocksProxy proxy(config_on(0), core);
  ASSERT_TRUE(start(proxy));
  asio::io_context io;
  // The second round stands for the flood reconnecting what the relay closed.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // `idle` has to live through the login below: destroying the sockets would empty the handshake
    // pool and leave nothing to test.
    const auto idle = test_support::fill_handshake_pool(io, proxy.bound_port(), *proxy.budget());
    ASSERT_FALSE(idle.empty()) << "the handshake pool never filled";
    EXPECT_EQ(proxy.budget()->tracked_addresses(), 0u) << "no idle connection holds a counted slot";
    // The pool is full of silent connections at this point, yet a client that completes its
    // handshake has to be served.
    EXPECT_EQ(greeting_from("127.0.0.1", proxy.bound_port(), token(proxy)), "ok");
  }
  stop(proxy);
}

TEST_F(SocksProxyTest, AFloodOfSilentConnectionsNeverCutsAClientMidHandshake) {
  SocksProxy proxy(config_on(0), core);
  ASSERT_TRUE(start(proxy));
  asio::io_context io;
  const tcp::endpoint relay(asio::ip::make_address("127.0.0.1"), proxy.bound_port());
  tcp::socket client(io);
  client.connect(relay);
  // Sends only the greeting, which leaves this client halfway: its method is agreed, its
  // credential still to come.
  asio::write(client, asio::buffer(std::string("\x05\x01\x02", 3)));
  char buf[8] = {};
  asio::read(client, asio::buffer(buf, 2));
  ASSERT_EQ(std::string_view(buf, 2), std::string_view("\x05\x02", 2));

  // While the client prepares its credential, a flood over many loopback addresses, from the
  // client's own address too: connections that never send a byte, far more than any pool holds.
  std::vector<tcp::socket> flood;
  for (int a = 1; a <= 100; ++a) test_support::open_idle(io, flood, "127.0.0." + std::to_string(a), relay.port(), 3);
  // A later client that gets its method reply shows that the relay has taken in the flood.
  tcp::socket probe(io);
  probe.connect(relay);
  asio::write(probe, asio::buffer(std::string("\x05\x01\x02", 3)));
  asio::read(probe, asio::buffer(buf, 2));
  ASSERT_EQ(std::string_view(buf, 2), std::string_view("\x05\x02", 2));

  const auto t = token(proxy);
  // The second half of the handshake on its own: 01 is the message's version and 07 the length of
  // "quelmar".
  std::string credential = {0x01, 0x07};
  credential.append("quelmar").push_back(static_cast<char>(t.size()));
  credential.append(t);
  asio::write(client, asio::buffer(credential));
  boost::system::error_code ec;
  // The method reply was read earlier, so only 01 00 and the tunnel's "ok" are left. An end of
  // file here would mean that the flood had pushed the client out.
  asio::read(client, asio::buffer(buf, 4), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::string_view(buf, 4), std::string_view("\x01\x00ok", 4)) << "served after the flood";
  stop(proxy);
}

TEST_F(SocksProxyTest, StartFailures) {
  asio::io_context io;
  // Holds a port chosen by the system for the whole test, so the bind in the third row has to
  // fail.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto taken_port = taken.local_endpoint().port();
  struct Case {
    std::string host;
    std::uint16_t port;
    std::optional<std::string> refuse;
    // Only the start is compared, since the rest can hold the system's own error text.
    std::string error;  // prefix
  };
  const Case cases[] = {
      {"0.0.0.0", 0, std::nullopt, "Refusing to bind SOCKS proxy to non-loopback address 0.0.0.0"},
      {"not-an-address", 0, std::nullopt, "Invalid local address: "},
      {"127.0.0.1", taken_port, std::nullopt, "Failed to bind SOCKS server: "},
      {"127.0.0.1", 0, "Authentication failed", "Authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // Set for every row, because the core is shared and would otherwise keep the refusal of the
    // row before.
    core->refuse = c.refuse;
    SocksProxy proxy(config_on(c.port, c.host), core);
    auto started = start(proxy);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().message().starts_with(c.error)) << started.error().message();
  }
  // The last row leaves "Authentication failed" set, which would make the next start fail as well.
  core->refuse.reset();
  SocksProxy other_loopback(config_on(0, "127.0.0.2"), core);
  EXPECT_TRUE(start(other_loopback)) << "any 127/8 address is loopback";
  stop(other_loopback);
}

TEST(ProxyStateTest, WaitersCompleteOnceTheCounterMoves) {
  dispatcher::Registry registry;
  ProxyState state;
  ASSERT_TRUE(registry.add_all(commands(state)));
  test_support::Harness harness(registry);

  // Another generation than the current one completes at once.
  test_support::run_coroutine(harness.executor(), [&] { return state.wait_for_setup_cancellation(41); });

  // Waits on the current generation, 0, so it has to stay pending until the command moves the
  // counter to 1.
  auto waiting =
      test_support::start_coroutine(harness.executor(), [&] { return state.wait_for_setup_cancellation(0); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  const auto answer = harness.invoke("cancel_socks_proxy_setup");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, "null");
  test_support::wait_for_coroutine(std::move(waiting));
  EXPECT_EQ(state.setup_generation(), 1u);

  // Two moves before the waiter looks still complete it: it only compares.
  auto second = test_support::start_coroutine(harness.executor(), [&] { return state.wait_for_setup_cancellation(1); });
  // The counter goes from 1 to 3. A waiter that expected exactly 2 would hang here.
  state.supersede_setups();
  state.supersede_setups();
  test_support::wait_for_coroutine(std::move(second));
  EXPECT_EQ(state.setup_generation(), 3u);
}

TEST(ProxyStateTest, RemovalMovesTheCounterAndStopsTheRelay) {
  dispatcher::Registry registry;
  ProxyState state;
  ASSERT_TRUE(registry.add_all(commands(state)));
  test_support::Harness harness(registry, 4);
  auto core = std::make_shared<FakeCore>();
  auto relay = std::make_unique<SocksProxy>(config_on(0), core);
  ASSERT_TRUE(test_support::run_coroutine(harness.executor(), [&] { return relay->start(false); }));
  const auto port = relay->bound_port();
  // Copied now, because the command destroys the relay together with its credential.
  const std::string token(relay->credential()->token().expose());
  // Put into the slot without taking its mutex, which works only because no command has been
  // invoked yet.
  state.relay->relay = std::move(relay);
  const auto answer = harness.invoke("remove_socks_proxy");
  EXPECT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, "null");
  EXPECT_FALSE(state.relay->relay);
  EXPECT_EQ(state.setup_generation(), 1u);
  EXPECT_EQ(core->tunnel->disconnects.load(), 1);
  // The right token no longer helps: the port itself has to be closed once the relay is removed.
  EXPECT_EQ(greeting_from("127.0.0.1", port, token), "");
}

}  // namespace
}  // namespace quelmar::socks_proxy
