/*
 * Tests a SOCKS5 request handler over real loopback sockets with in-memory channels in place of
 * SSH, then two plain functions: the choice of RSA signature algorithms and the wording of connect
 * failures. The fixture runs the handler on the harness executor and plays the client with
 * blocking calls on the test thread. The handler asks MemoryOpener for a channel, which replays a
 * script and records what it is sent. Client bytes start at the request itself, with no method
 * negotiation before it. A test sets the opener's script or refusal first, runs the connection,
 * and looks at the opener once the handler has finished.
 */
#include "proxies/socks_tunnel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <deque>

#include "app/dispatcher.hpp"
#include "runtime/notify.hpp"
#include "testing/command_harness.hpp"
#include "testing/run_coroutine.hpp"

namespace quelmar::socks_proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

/// A channel whose server side is a script: messages to deliver, then it stays open.
class MemoryChannel final : public ForwardedChannel {
 public:
  explicit MemoryChannel(std::deque<ssh::ChannelMessage> script) : m_script(std::move(script)) {}
  // The tests read this and closed only after wait_for_coroutine has returned, so neither is
  // guarded by a lock.
  std::string written;
  bool closed = false;

  // Delivers one message per call in script order, then suspends. A script ending in ChannelEof
  // models a server that finishes; an empty one models a silent server that keeps the channel
  // open.
  asio::awaitable<ssh::ChannelMessage> next() override {
    if (!m_script.empty()) {
      auto message = std::move(m_script.front());
      m_script.pop_front();
      co_return message;
    }
    // Nothing in this class notifies m_never, and the loop goes back to waiting should the wait
    // return. A test with an empty script therefore shows that the relay can end without any
    // message from the channel.
    for (;;) co_await m_never.wait(m_never.generation());
  }
  asio::awaitable<ssh::Result<void>> write(std::string_view bytes) override {
    written.append(bytes);
    co_return ssh::Result<void>{};
  }
  void eof_and_close() override { closed = true; }

 private:
  std::deque<ssh::ChannelMessage> m_script;
  runtime::Notify m_never;
};

/// Hands out a channel that the opener keeps, so a test can look at it afterwards.
class Borrowed final : public ForwardedChannel {
 public:
  // The relay owns this wrapper through a unique_ptr, while MemoryOpener::last shares the channel
  // behind it. Handing over the MemoryChannel itself would leave the test nothing to read once the
  // relay has destroyed it.
  explicit Borrowed(std::shared_ptr<MemoryChannel> channel) : m_channel(std::move(channel)) {}
  asio::awaitable<ssh::ChannelMessage> next() override { return m_channel->next(); }
  asio::awaitable<ssh::Result<void>> write(std::string_view bytes) override { return m_channel->write(bytes); }
  void eof_and_close() override { m_channel->eof_and_close(); }

 private:
  std::shared_ptr<MemoryChannel> m_channel;
};

class MemoryOpener final : public ChannelOpener {
 public:
  // When set, open fails with this text, but only after the target has been recorded in asked.
  std::optional<std::string> refuse;
  // Copied into each new channel, so it stays in force for later opens until a test assigns
  // another.
  std::deque<ssh::ChannelMessage> script;
  std::vector<std::string> asked;  // "host|port"
  // Set only by a successful open; after a refusal it still holds an earlier channel, or null if
  // there was none.
  std::shared_ptr<MemoryChannel> last;

  asio::awaitable<OpenedChannel> open(std::string host, std::uint16_t port) override {
    asked.push_back(host + "|" + std::to_string(port));
    if (refuse) co_return tl::unexpected(*refuse);
    last = std::make_shared<MemoryChannel>(script);
    co_return std::unique_ptr<ForwardedChannel>(new Borrowed(last));
  }
};

// Takes ints so that byte values above 127, such as 0xff, can stand in the braces without a
// narrowing error on platforms where char is signed.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Version 5, code 0, a reserved zero, address type 1, four zero address bytes and two zero port
// bytes. That makes ten bytes, the count exchange waits for before it sends its second part.
const std::string ok_reply = bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});

std::string reply(int code) {
  return bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0});
}

struct Exchange {
  Result<void> result;
  std::string received;  // everything the client read until the relay closed
};

class SocksRequestTest : public ::testing::Test {
 protected:
  // Has to stay ahead of harness: members are built in declaration order, and harness is built
  // from it.
  dispatcher::Registry registry;
  test_support::Harness harness{registry, 2};
  MemoryOpener opener;

  /// Sends `request`, then `after` once the first reply is in, and reads until the relay
  /// closes the connection.
  Exchange exchange(const std::string& request, bool use_proxy_dns = true, const std::string& after = "",
                    std::uint64_t budget = direction_byte_budget, std::chrono::milliseconds handshake = 5000ms,
                    bool half_close = false) {
    // Port 0 lets the system pick a free port, which is read back below for the client.
    auto acceptor =
        std::make_shared<tcp::acceptor>(harness.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = acceptor->local_endpoint().port();
    auto served = test_support::start_coroutine(harness.executor(), [&, acceptor]() -> asio::awaitable<Result<void>> {
      auto socket = co_await acceptor->async_accept(asio::use_awaitable);
      // Counted from the accept, so the time the client takes to connect does not use up the
      // handshake limit.
      const auto deadline = std::chrono::steady_clock::now() + handshake;
      auto result = co_await handle_socks_connection(socket, opener, use_proxy_dns, deadline, budget);
      co_return result;
    });
    asio::io_context io;
    tcp::socket client(io);
    client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    asio::write(client, asio::buffer(request));
    // Ends only the sending direction: the handler sees the end of the stream while the client can
    // still read a reply.
    if (half_close) client.shutdown(tcp::socket::shutdown_send);
    Exchange out;
    char buf[4096];
    boost::system::error_code ec;
    bool sent_after = after.empty();
    for (;;) {
      const auto n = client.read_some(asio::buffer(buf), ec);
      // The normal way out: the accepted socket lives in the coroutine and is gone when the
      // coroutine ends, which makes this read fail.
      if (ec) break;
      out.received.append(buf, n);
      // A reply may arrive in pieces, so the total is compared with the ten bytes of a full reply.
      // Sending `after` earlier would mix it with the request phase.
      if (!sent_after && out.received.size() >= 10) {
        asio::write(client, asio::buffer(after));
        sent_after = true;
      }
    }
    // Waiting comes after the read loop because the handler may need `after` from the client
    // before it can finish. It also keeps the locals captured by reference alive until the
    // coroutine is done.
    out.result = test_support::wait_for_coroutine(std::move(served));
    return out;
  }
};

TEST_F(SocksRequestTest, AddressForms) {
  struct Case {
    std::string name, request;
    bool proxy_dns;
    std::string asked;
  };
  // Ports are two bytes, high byte first: 0x1f 0x90 is 31 * 256 + 144 = 8080, and 1, 187 is 256 +
  // 187 = 443. A domain is preceded by its length, 4 for "Kube". With proxy DNS the name reaches
  // the opener unresolved and with its capitals; without it the opener gets an address.
  const Case cases[] = {
      {"IPv4", bytes({5, 1, 0, 1, 10, 1, 2, 3, 0x1f, 0x90}), true, "10.1.2.3|8080"},
      {"IPv6 ::1", bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}), true, "::1|80"},
      {"domain for the bastion", bytes({5, 1, 0, 3, 4}) + "Kube" + bytes({1, 187}), true, "Kube|443"},
      {"domain resolved here", bytes({5, 1, 0, 3, 9}) + "127.0.0.1" + bytes({0, 80}), false, "127.0.0.1|80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opener.asked.clear();
    // With an end of data as the only message, the relay closes right after the reply, so the
    // client reads exactly ok_reply.
    opener.script = {ssh::ChannelEof{}};
    auto out = exchange(c.request, c.proxy_dns);
    // The text after << is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(out.result) << out.result.error().message();
    EXPECT_EQ(out.received, ok_reply);
    EXPECT_EQ(opener.asked, std::vector<std::string>{c.asked});
  }
}

TEST_F(SocksRequestTest, RefusedRequestsGetTheirReplyCode) {
  struct Case {
    std::string name, request;
    bool proxy_dns;
    std::optional<std::string> refuse;
    std::string want_reply, want_error;
    bool half_close = false;
  };
  // An empty want_reply means the connection closes with no reply at all, as for a wrong version
  // or a name that is not UTF-8. The names with a NUL are built with an explicit length, since a
  // plain literal would stop at the NUL: "evil", NUL and "kube.io" are 4 + 1 + 7 = 12 bytes.
  const Case cases[] = {
      // The reply comes before any address byte is read.
      {"BIND", bytes({5, 2, 0, 1}), true, std::nullopt, reply(7), "Unsupported SOCKS5 command: 2"},
      {"UDP ASSOCIATE", bytes({5, 3, 0, 1}), true, std::nullopt, reply(7), "Unsupported SOCKS5 command: 3"},
      {"address type 5", bytes({5, 1, 0, 5}), true, std::nullopt, reply(8), "Unsupported address type: 5"},
      {"request version 4", bytes({4, 1, 0, 1}), true, std::nullopt, "", "Unsupported SOCKS request version: 4"},
      {"unknown local name", bytes({5, 1, 0, 3, 20}) + "no-such-host.invalid" + bytes({0, 80}), false, std::nullopt,
       reply(4), "Local DNS resolution failed for no-such-host.invalid: "},
      {"channel refused", bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 9}), true,
       "Failed to open SSH channel: administratively prohibited", reply(5),
       "Failed to open SSH channel: administratively prohibited"},
      {"request cut short", bytes({5, 1, 0, 1, 127}), true, std::nullopt, "", "Failed to read IPv4: ", true},
      {"domain not UTF-8", bytes({5, 1, 0, 3, 2, 0xff, 0xfe, 0, 80}), true, std::nullopt, "", "Invalid domain: "},
      // Names no host, or another one than a resolver would see: refused, never cut short.
      {"empty domain", bytes({5, 1, 0, 3, 0, 0, 22}), true, std::nullopt, reply(1), "Invalid domain: empty name"},
      {"domain with NUL", bytes({5, 1, 0, 3, 12}) + std::string("evil\0kube.io", 12) + bytes({1, 187}), true,
       std::nullopt, reply(1), "Invalid domain: contains NUL"},
      {"domain with NUL, resolved here", bytes({5, 1, 0, 3, 10}) + std::string("localhost\0", 10) + bytes({0, 80}),
       false, std::nullopt, reply(1), "Invalid domain: contains NUL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opener.asked.clear();
    opener.refuse = c.refuse;
    // The half-close matters for the request cut short: with the sending side left open, the
    // handler would wait for the missing address bytes until the deadline and report a timeout
    // instead.
    auto out = exchange(c.request, c.proxy_dns, "", direction_byte_budget, 5000ms, c.half_close);
    ASSERT_FALSE(out.result);
    // Only the start is compared, because some messages go on with a system or resolver text that
    // differs between machines.
    EXPECT_TRUE(out.result.error().message().starts_with(c.want_error)) << out.result.error().message();
    EXPECT_EQ(out.received, c.want_reply);
    // The refused channel is the one case that reaches the opener; the others must fail before a
    // channel is asked for.
    if (!c.refuse) {
      EXPECT_TRUE(opener.asked.empty());
    }
  }
}

TEST_F(SocksRequestTest, ForwardsBothWaysAndClosesTheChannelWhenTheServerEnds) {
  // The client never closes here, so the end of data from the channel is what finishes the relay.
  opener.script = {ssh::ChannelData{"pong"}, ssh::ChannelEof{}};
  auto out = exchange(bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80}), true);
  EXPECT_TRUE(out.result);
  EXPECT_EQ(out.received, ok_reply + "pong");
  ASSERT_NE(opener.last, nullptr);
  EXPECT_TRUE(opener.last->closed) << "end of data and close are sent on the channel";
}

TEST_F(SocksRequestTest, ClientBytesReachTheChannelUntilTheClientCloses) {
  // The channel stays open; the client sends, then half-closes by going away.
  opener.script = {};
  auto acceptor =
      std::make_shared<tcp::acceptor>(harness.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = acceptor->local_endpoint().port();
  auto served = test_support::start_coroutine(harness.executor(), [&, acceptor]() -> asio::awaitable<Result<void>> {
    auto socket = co_await acceptor->async_accept(asio::use_awaitable);
    co_return co_await handle_socks_connection(socket, opener, true, std::chrono::steady_clock::now() + 5s);
  });
  asio::io_context io;
  tcp::socket client(io);
  client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  // "hello" travels in the same write as the request, so the handler must pass on bytes that
  // arrive directly behind the request's ten.
  asio::write(client, asio::buffer(bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80}) + "hello"));
  char buf[10];
  // Reads exactly the ten reply bytes, so the half-close below comes after the channel has been
  // opened.
  asio::read(client, asio::buffer(buf));
  client.shutdown(tcp::socket::shutdown_send);
  EXPECT_TRUE(test_support::wait_for_coroutine(std::move(served)));
  ASSERT_NE(opener.last, nullptr);
  EXPECT_EQ(opener.last->written, "hello");
  EXPECT_TRUE(opener.last->closed);
}

TEST_F(SocksRequestTest, TheByteBudgetDropsTheChunkThatWouldPassIt) {
  // With a budget of 10, 5 + 5 bytes just fit and "X" would make 11. The client still receives 20
  // bytes, which shows that the reply is not counted.
  opener.script = {ssh::ChannelData{"12345"}, ssh::ChannelData{"67890"}, ssh::ChannelData{"X"}, ssh::ChannelEof{}};
  auto out = exchange(bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80}), true, "", 10);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message(), "SOCKS tunnel closed: server-to-client byte budget exceeded");
  EXPECT_EQ(out.received, ok_reply + "1234567890") << "exactly the budget passes";
  EXPECT_TRUE(opener.last->closed);

  // An empty script keeps the server side silent, so only the 11 client bytes can end this run.
  opener.script = {};
  auto up = exchange(bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80}), true, std::string(11, 'u'), 10);
  ASSERT_FALSE(up.result);
  EXPECT_EQ(up.result.error().message(), "SOCKS tunnel closed: client-to-server byte budget exceeded");
  EXPECT_EQ(opener.last->written, "") << "the chunk over the budget is not sent";
}

TEST_F(SocksRequestTest, AStalledRequestEndsAtTheHandshakeDeadlineWithoutAReply) {
  // Two bytes of a request and then silence, with the connection left open, so only the 300 ms
  // deadline can end the wait. The expected text says 5s all the same: it does not follow the
  // deadline passed in.
  auto out = exchange(bytes({5, 1}), true, "", direction_byte_budget, 300ms);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message(), "SOCKS5 handshake timed out after 5s");
  EXPECT_EQ(out.received, "");
}

// An advertised list narrows the attempts to one algorithm, with 512 preferred even where 256
// stands earlier in the list. A missing list, or one naming no RSA algorithm, leaves both to be
// tried, 512 first. Only ssh-rsa without a SHA-2 variant is an error.
TEST(RsaSignatureAttemptsTest, FollowTheServerSignatureAlgorithms) {
  using List = std::optional<std::vector<std::string>>;
  struct Case {
    std::string name;
    List advertised;
    std::vector<std::string> want;
    bool sha1_refusal = false;
  };
  const Case cases[] = {
      {"512 and others", List{{"ssh-ed25519", "ssh-rsa", "rsa-sha2-256", "rsa-sha2-512"}}, {"rsa-sha2-512"}},
      {"256 and ssh-rsa", List{{"rsa-sha2-256", "ssh-rsa"}}, {"rsa-sha2-256"}},
      {"only ssh-rsa", List{{"ssh-ed25519", "ssh-rsa"}}, {}, true},
      {"no extension", std::nullopt, {"rsa-sha2-512", "rsa-sha2-256"}},
      {"none of the three", List{{"ssh-ed25519"}}, {"rsa-sha2-512", "rsa-sha2-256"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto attempts = rsa_sha2_attempts(c.advertised);
    if (c.sha1_refusal) {
      ASSERT_FALSE(attempts);
      EXPECT_EQ(attempts.error().message(), rsa_sha1_only_message);
      // A refusal has no attempts to compare, so the rest of the loop body is skipped.
      continue;
    }
    ASSERT_TRUE(attempts);
    EXPECT_EQ(*attempts, c.want);
  }
}

TEST(SshConnectFailureTest, TheUserSeesACauseNeverTheSshClientsText) {
  struct Case {
    std::string raw;
    std::string message;
  };
  // Different raw texts may share a message, as the first two do. The last row is the fallback for
  // a text that matches no known cause.
  const Case cases[] = {
      {"read_packet(): Packet len too high(1213486160 48545450)",
       "SSH connection failed: the server at bastion:2222 does not speak SSH, so this is probably not the bastion's "
       "SSH port."},
      {"Protocol mismatch: HTTP/1.1 400 Bad Request",
       "SSH connection failed: the server at bastion:2222 does not speak SSH, so this is probably not the bastion's "
       "SSH port."},
      {"Connection refused",
       "SSH connection failed: bastion:2222 refused the connection, so no SSH server is listening there."},
      {"Connection timed out", "SSH connection failed: bastion:2222 did not answer in time."},
      {"No route to host", "SSH connection failed: bastion:2222 cannot be reached from this machine."},
      {"Host not found (authoritative)",
       "SSH connection failed: the bastion's host name 'bastion' could not be resolved."},
      {"kex error : no match for method kex algos: server [x], client [y]",
       "SSH connection failed: the server at bastion:2222 offers no key exchange, cipher or host-key algorithm in "
       "common with Quelmar."},
      {"Socket error: disconnected",
       "SSH connection failed: the server at bastion:2222 closed the connection during the SSH handshake."},
      {"something new", "SSH connection failed: the SSH handshake with bastion:2222 failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    // Compares the whole message, so raw text leaking into it would fail the test.
    EXPECT_EQ(ssh_connect_failure_message(c.raw, "bastion", 2222), c.message);
  }
  // An IPv6 address needs brackets, since in "::1:22" the port could not be told from the address.
  EXPECT_EQ(ssh_connect_failure_message("Connection refused", "::1", 22),
            "SSH connection failed: [::1]:22 refused the connection, so no SSH server is listening there.");
}

}  // namespace
}  // namespace quelmar::socks_proxy
