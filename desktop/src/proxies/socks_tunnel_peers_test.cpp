// The SSH relay against a real OpenSSH server on loopback: host-key inspection and approval,
// the verifier's refusals, each login method, forwarded channels, and the connection budget.
#include "proxies/socks_tunnel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "app/dispatcher.hpp"
#include "net/test_peers.hpp"
#include "proxies/ssh_host_key_trust.hpp"
#include "ssh/test_sshd.hpp"
#include "testing/command_harness.hpp"
#include "testing/relay_flood.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/test_support.hpp"

namespace quelmar::socks_proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using ssh::testing::EchoServer;
using ssh::testing::KeyPair;
using ssh::testing::TestSshd;

/// A blocking SOCKS5 client: greeting, user "quelmar" and the token, CONNECT to 127.0.0.1:port.
/// The relay's bytes after the credential check ("" when it closed first).
struct SocksClient {
  // Declared before the socket, which is built from it and has to be destroyed first.
  asio::io_context io;
  tcp::socket socket{io};

  // Binds the client's end to `from` with port 0, so the kernel picks the port and the relay sees
  // that loopback address as the source. The result reports the outcome of the connect step.
  bool connect(std::uint16_t relay_port, const std::string& from = "127.0.0.1") {
    boost::system::error_code ec;
    socket.open(tcp::v4(), ec);
    socket.bind(tcp::endpoint(asio::ip::make_address(from), 0), ec);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), relay_port), ec);
    return !ec;
  }
  std::string request(std::string_view token, std::uint16_t target_port) {
    // The four bytes are two replies run together: 05 02 picks username/password, 01 00 accepts
    // the credential. A shorter or different answer ends the exchange before CONNECT is sent.
    if (authenticate(token) != std::string{0x05, 0x02, 0x01, 0x00}) return "";
    return connect_to(target_port);
  }
  /// The greeting and the credential; the relay's replies to both.
  std::string authenticate(std::string_view token) {
    // Greeting (version 5, one method, method 2) and the start of the credential message (version
    // 1, name length 7) go out in one write, without waiting for the method reply. The 7 must
    // match the length of the name appended next.
    std::string hello = {0x05, 0x01, 0x02, 0x01, 7};
    hello += "quelmar";
    // The token's length travels in a single byte, so this client can present at most 255 bytes of
    // token.
    hello.push_back(static_cast<char>(token.size()));
    hello.append(token);
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(hello), ec);
    char buf[4];
    // Waits for both two-byte replies. When the relay closes early the read stops short, and the
    // `n` bytes that did arrive are returned; the budget test relies on this to see 05 02 alone.
    const auto n = asio::read(socket, asio::buffer(buf), ec);
    return std::string(buf, n);
  }
  /// CONNECT to 127.0.0.1:target_port; the reply.
  std::string connect_to(std::uint16_t target_port) {
    // Version 5, CONNECT, reserved zero, address type IPv4, four address bytes, then the port with
    // its high byte first: port 8080 is 0x1F90 and goes out as 1F 90.
    const std::string request = {0x05,
                                 0x01,
                                 0x00,
                                 0x01,
                                 127,
                                 0,
                                 0,
                                 1,
                                 static_cast<char>(target_port >> 8),
                                 static_cast<char>(target_port & 0xff)};
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(request), ec);
    // A reply carrying an IPv4 address is 4 header bytes, 4 address bytes and 2 port bytes. If the
    // relay closes sooner, the caller gets the shorter string.
    char buf[10];
    const auto n = asio::read(socket, asio::buffer(buf), ec);
    return std::string(buf, n);
  }
  // Writes the whole text, then reads exactly as many bytes back. A connection that ends before
  // the full length has returned gives "", so callers can compare the result with what they sent.
  std::string echo(const std::string& text) {
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(text), ec);
    std::string back(text.size(), '\0');
    asio::read(socket, asio::buffer(back), ec);
    return ec ? "" : back;
  }
};

// Code 0 with an all-zero IPv4 address and port. The brace list keeps the zero bytes; a plain
// string literal would be cut at the first one.
const std::string success_reply = std::string{0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};

// Gives each test its own home directory, trust store and tunnel core. The usual order is to
// authorise a login key on the server, approve its host key through inspect() and approve(), build
// a config and start a SocksProxy. The helpers run the asynchronous calls on the harness's
// executor and hand back their results, so test bodies read as straight-line code.
class SshRelayPeers : public ::testing::Test {
 protected:
  // Member order matters here: `home_env` reads the directory's path while it is being
  // constructed, and `harness` takes `registry`.
  test_support::TempDir home;
  test_support::ScopedEnv home_env{"HOME", home.path().string()};
  test_support::ScopedEnv data_env{"XDG_DATA_HOME", std::nullopt};
  dispatcher::Registry registry;
  test_support::Harness harness{registry, 4};
  // One trust object serves inspect(), approve() and the relay configs, together with the one
  // store path.
  SshHostKeyTrust trust;
  std::shared_ptr<RelayCore> core = std::make_shared<SshRelayCore>();

  // Dereferenced without a check, so the fixture depends on known_hosts_path() yielding a path
  // under the environment set above.
  std::filesystem::path store() { return *ssh_host_key_trust::known_hosts_path(); }

  Result<ssh_host_key_trust::SshHostKeyPreflight> inspect(std::uint16_t port) {
    return test_support::run_coroutine(harness.executor(), [&] {
      return ssh_host_key_trust::inspect_ssh_host_key(trust, store(), "127.0.0.1", port);
    });
  }
  // `previous` is the fingerprint the user was shown as the stored one: nullopt on first use, the
  // old fingerprint when a changed key is being replaced.
  Result<void> approve(std::uint16_t port, const std::string& fingerprint, std::optional<std::string> previous) {
    return test_support::run_coroutine(harness.executor(), [&] {
      return ssh_host_key_trust::trust_ssh_host_key(trust, store(), "127.0.0.1", port, fingerprint, previous);
    });
  }
  /// An ed25519 key the server accepts, and its host key trusted.
  KeyPair trusted_login(TestSshd& sshd) {
    KeyPair key = ssh::testing::make_key(sshd.dir(), "login", "ed25519");
    sshd.authorize(key);
    trust_first_use(sshd);
    return key;
  }
  // Returns void because the ASSERT macros require it. A failed assertion leaves only this helper,
  // so the calling test carries on to its own checks.
  void trust_first_use(TestSshd& sshd) {
    auto seen = inspect(sshd.port());
    ASSERT_TRUE(seen) << seen.error().message();
    ASSERT_TRUE(approve(sshd.port(), seen->fingerprint, std::nullopt));
  }

  // Carries no login method. Tests add a key path or a password, and the "no method" case uses it
  // as it is.
  SocksProxyConfig config(const TestSshd& sshd) {
    SocksProxyConfig c;
    c.ssh_host = "127.0.0.1";
    c.ssh_port = sshd.port();
    c.ssh_username = sshd.user();
    c.known_hosts_path = store();
    c.host_key_trust = trust;
    c.use_proxy_dns = true;
    return c;
  }
  SocksProxyConfig with_key(const TestSshd& sshd, const KeyPair& key) {
    auto c = config(sshd);
    c.ssh_private_key_path = key.path.string();
    return c;
  }
  Result<void> start(SocksProxy& relay) {
    return test_support::run_coroutine(harness.executor(), [&] { return relay.start(false); });
  }
  void stop(SocksProxy& relay) {
    test_support::run_coroutine(harness.executor(), [&] { return relay.stop(); });
  }
  /// Starts a relay with `c` and stops it again; the start's outcome.
  Result<void> try_relay(SocksProxyConfig c) {
    // The relay is stopped whether or not the start succeeded, and before it is destroyed. The
    // outcome is held in a local so that stopping cannot replace it.
    SocksProxy relay(std::move(c), core);
    auto started = start(relay);
    stop(relay);
    return started;
  }
  // Copies the token into a string of its own. The credential is dereferenced unchecked; the tests
  // call this after a successful start.
  static std::string token(const SocksProxy& relay) { return std::string(relay.credential()->token().expose()); }
};

TEST_F(SshRelayPeers, FirstUseInspectTrustThenTheRelayForwards) {
  TestSshd sshd;
  const KeyPair key = ssh::testing::make_key(sshd.dir(), "user_ed25519", "ed25519");
  sshd.authorize(key);

  // The login key is already authorised, so the missing approval of the host key is what stops
  // this start.
  auto untrusted = try_relay(with_key(sshd, key));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().message(), "SSH host key for [127.0.0.1]:" + std::to_string(sshd.port()) +
                                             " has not been explicitly trusted. Review its SHA-256 fingerprint "
                                             "before connecting");

  auto first = inspect(sshd.port());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->requires_confirmation);
  EXPECT_EQ(first->reason, "firstUse");
  EXPECT_FALSE(first->previous_fingerprint);
  EXPECT_EQ(first->algorithm, "ssh-ed25519");
  EXPECT_EQ(first->fingerprint, sshd.host_key_fingerprint()) << "the fingerprint is ssh-keygen's";
  EXPECT_EQ(first->known_hosts_file, store().string());
  // The approval accepts the text with spaces and without its prefix, and stores the computed form.
  ASSERT_TRUE(approve(sshd.port(), "  " + first->fingerprint.substr(7) + " ", std::nullopt));
  auto again = inspect(sshd.port());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->requires_confirmation);
  // The reason reads "changed" even though the key matches the stored one: code deciding whether
  // to ask the user must look at `requires_confirmation`, not at the reason.
  EXPECT_EQ(again->reason, "changed");
  EXPECT_EQ(again->previous_fingerprint, first->fingerprint);
  // Compares the whole file, so the approval must have left exactly one line: host pattern, full
  // fingerprint and marker, without the spaces that were typed around the fingerprint.
  EXPECT_EQ(ssh::testing::read_text(store()),
            "[127.0.0.1]:" + std::to_string(sshd.port()) + " " + first->fingerprint + " quelmar-confirmed-v1\n");
  // Read before the relay below logs in, so the log covers just the refused start, the two
  // inspections and the approval.
  const auto log = ssh::testing::read_text(sshd.log_path());
  EXPECT_EQ(log.find("Failed "), std::string::npos) << "the probes never authenticate: " << log;

  EchoServer echo;
  SocksProxy relay(with_key(sshd, key), core);
  ASSERT_TRUE(start(relay));
  // Both clients are connected before either sends a request, so the relay has to keep two of them
  // apart at once.
  SocksClient a, b;
  ASSERT_TRUE(a.connect(relay.bound_port()));
  ASSERT_TRUE(b.connect(relay.bound_port()));
  EXPECT_EQ(a.request(token(relay), echo.port()), success_reply);
  EXPECT_EQ(b.request(token(relay), echo.port()), success_reply);
  EXPECT_EQ(a.echo("through the bastion"), "through the bastion");
  // 300000 bytes is about 37 times `client_read_buffer` (8192), so the text cannot cross in one
  // buffer of that size.
  EXPECT_EQ(b.echo(std::string(300000, 'b')), std::string(300000, 'b'));
  stop(relay);
}

TEST_F(SshRelayPeers, ChangedHostKeysAreRefused) {
  TestSshd sshd;
  const KeyPair key = trusted_login(sshd);
  const std::string pattern = "[127.0.0.1]:" + std::to_string(sshd.port());
  // Taken before any rotation: this is the fingerprint the store holds until the last approval in
  // this test.
  const std::string old_fp = sshd.host_key_fingerprint();

  // Inspect, then the key rotates before the user's approval arrives.
  sshd.rotate_host_key();
  auto changed = inspect(sshd.port());
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->requires_confirmation);
  EXPECT_EQ(changed->reason, "changed");
  EXPECT_EQ(changed->previous_fingerprint, old_fp);
  sshd.rotate_host_key();
  // Call the host keys K0, K1 and K2. The store holds K0, the user saw K1, and the server now
  // presents K2. Approving K1 must fail because the server no longer shows it, even though K0 is
  // correctly named as the previous key.
  auto raced = approve(sshd.port(), changed->fingerprint, old_fp);
  ASSERT_FALSE(raced);
  EXPECT_EQ(raced.error().message(), "The SSH host key changed before approval. Review it again");
  EXPECT_NE(ssh::testing::read_text(store()).find(old_fp), std::string::npos) << "nothing was written";

  // The server still accepts this login key, so the refusal comes from comparing the presented
  // host key with the stored one.
  auto refused = try_relay(with_key(sshd, key));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "SSH host key for " + pattern +
                " has changed. This may indicate a man-in-the-middle attack. Review and explicitly approve the new "
                "SHA-256 fingerprint before reconnecting. Trust store: " +
                store().string());
  // Searching the whole log is valid because nothing has logged in yet: trusted_login() only
  // authorises the key and approves the host key.
  EXPECT_EQ(ssh::testing::read_text(sshd.log_path()).find("Accepted publickey"), std::string::npos)
      << "no credential went to the changed server";

  // Approving what the user saw now, with the old key as the previous one, replaces it.
  auto seen = inspect(sshd.port());
  ASSERT_TRUE(seen);
  ASSERT_TRUE(approve(sshd.port(), seen->fingerprint, old_fp));
  EXPECT_TRUE(try_relay(with_key(sshd, key)));
}

TEST_F(SshRelayPeers, LoginMethods) {
  TestSshd sshd;
  trust_first_use(sshd);
  const KeyPair ed = ssh::testing::make_key(sshd.dir(), "ed", "ed25519");
  const KeyPair ecdsa = ssh::testing::make_key(sshd.dir(), "ecdsa", "ecdsa");
  // `stranger` is deliberately left out of the authorised keys. `locked` is authorised, so its
  // passphrase is the only thing in its way.
  const KeyPair stranger = ssh::testing::make_key(sshd.dir(), "stranger", "ed25519");
  const KeyPair locked = ssh::testing::make_key(sshd.dir(), "locked", "ed25519", "a passphrase");
  sshd.authorize(ed);
  sshd.authorize(ecdsa);
  sshd.authorize(locked);
  const std::string user = sshd.user();
  struct Case {
    std::string name;
    SocksProxyConfig config;
    std::string want_error;  // empty: accepted; a prefix otherwise
  };
  // Keeps the accepted key in the config beside the password. If login fell back to the key, the
  // "wrong password" case would succeed and the test would notice.
  auto password = [&](std::string pw) {
    auto c = with_key(sshd, ed);  // the key would be accepted: only the password is tried
    c.ssh_password = SecretString(std::move(pw));
    return c;
  };
  std::vector<Case> cases = {
      {"ed25519", with_key(sshd, ed), ""},
      {"ecdsa", with_key(sshd, ecdsa), ""},
      {"a key the bastion does not know", with_key(sshd, stranger),
       "The SSH bastion rejected the key for user '" + user +
           "'. Check the username (it is case-sensitive) and that "
           "this key is authorised on the bastion."},
      {"an encrypted key", with_key(sshd, locked), "Failed to load private key: "},
      {"no method", config(sshd), "No SSH authentication method provided"},
  };
  if (sshd.password_login()) {
    cases.push_back({"password", password(ssh::testing::test_password), ""});
    cases.push_back({"wrong password", password("not it"),
                     "The SSH bastion rejected the password for user '" + user +
                         "'. Check the username (it is case-sensitive) and the password."});
  }
  // Not const, because each config is moved into its relay. The name and the expected error stay
  // usable afterwards.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = try_relay(std::move(c.config));
    // Success needs its own branch: every message starts with the empty string, so the prefix
    // check below would accept any error.
    if (c.want_error.empty()) {
      EXPECT_TRUE(started) << started.error().message();
    } else {
      ASSERT_FALSE(started);
      EXPECT_TRUE(started.error().message().starts_with(c.want_error)) << started.error().message();
    }
  }
  // Placed at the end so that the key cases have already run and been checked by the time the test
  // is reported as skipped.
  if (!sshd.password_login()) GTEST_SKIP() << "password login needs the test account, which only root can create";
}

TEST_F(SshRelayPeers, TheRelayWipesThePasswordOnceSshIsUp) {
  TestSshd sshd;
  if (!sshd.password_login()) GTEST_SKIP() << "password login needs the test account, which only root can create";
  trust_first_use(sshd);
  // Starts from the config without a key, so a successful start shows that the password was used
  // before it was wiped.
  auto c = config(sshd);
  c.ssh_password = SecretString(ssh::testing::test_password);
  SocksProxy relay(std::move(c), core);
  ASSERT_TRUE(start(relay));
  // Looks at the relay's own config, since the password was moved there along with `c`.
  EXPECT_FALSE(relay.config().ssh_password);
  stop(relay);
}

TEST_F(SshRelayPeers, RsaKeysSignOnlyWithSha2) {
  struct Case {
    std::string name, accepted_algorithms;
    bool accepted;
  };
  // OpenSSH 9.2 advertises every algorithm it knows in server-sig-algs, so the attempt is
  // always rsa-sha2-512; a server that takes only 256 or only ssh-rsa refuses it.
  const Case cases[] = {
      {"only rsa-sha2-512", "rsa-sha2-512", true},
      {"only rsa-sha2-256", "rsa-sha2-256", false},
      {"only ssh-rsa", "ssh-rsa", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh server with its own accepted algorithms, which is why the login key
    // and the host-key approval are set up again inside the loop.
    TestSshd sshd({"PubkeyAcceptedAlgorithms " + c.accepted_algorithms});
    const KeyPair rsa = ssh::testing::make_key(sshd.dir(), "rsa", "rsa");
    sshd.authorize(rsa);
    trust_first_use(sshd);
    auto started = try_relay(with_key(sshd, rsa));
    if (c.accepted) {
      EXPECT_TRUE(started) << started.error().message();
    } else {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().message(), rsa_refused_message);
    }
    const auto log = ssh::testing::read_text(sshd.log_path());
    // Matters most in the ssh-rsa case, where a fallback to SHA-1 would have been accepted. An
    // attempt logged as "signature algorithm rsa-sha2-512" does not contain this text.
    EXPECT_EQ(log.find("signature algorithm ssh-rsa"), std::string::npos) << "never a SHA-1 signature: " << log;
  }
}

TEST_F(SshRelayPeers, AChannelTheBastionRefusesGetsReplyFive) {
  // Login still works under this setting, but the server refuses forwarding destinations. The
  // failure therefore appears per channel and not when the relay starts.
  TestSshd sshd({"PermitOpen none"});
  const KeyPair key = trusted_login(sshd);
  EchoServer echo;
  SocksProxy relay(with_key(sshd, key), core);
  ASSERT_TRUE(start(relay));
  SocksClient client;
  ASSERT_TRUE(client.connect(relay.bound_port()));
  // Code 5 is SOCKS5's "connection refused". The echo server is running, so the refusal is the
  // bastion's and not the target's.
  EXPECT_EQ(client.request(token(relay), echo.port()), (std::string{0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
  SocksClient after;
  ASSERT_TRUE(after.connect(relay.bound_port()));
  EXPECT_EQ(after.request(token(relay), echo.port()).substr(0, 2), (std::string{0x05, 0x05}))
      << "the SSH connection survives a refused channel";
  stop(relay);
}

TEST_F(SshRelayPeers, TwoHundredClientsFromSeveralAddressesStayWithinTheBudget) {
  TestSshd sshd;
  const KeyPair key = trusted_login(sshd);
  EchoServer echo;
  SocksProxy relay(with_key(sshd, key), core);
  ASSERT_TRUE(start(relay));
  constexpr int clients = 200;
  constexpr int addresses = 8;  // 25 per address: under the per-address limit, over the total
  // Each client authenticates in turn; those past the budget are closed once their credential
  // checked out, without an authentication reply.
  std::vector<std::unique_ptr<SocksClient>> all;
  int admitted = 0;
  for (int i = 0; i < clients; ++i) {
    all.push_back(std::make_unique<SocksClient>());
    ASSERT_TRUE(all.back()->connect(relay.bound_port(), "127.0.0." + std::to_string(1 + i % addresses)));
    const auto replies = all.back()->authenticate(token(relay));
    if (replies == std::string{0x05, 0x02, 0x01, 0x00}) {
      ++admitted;
    } else {
      // The method reply arrives, then the connection closes, so the four-byte read ends with two.
      EXPECT_EQ(replies, (std::string{0x05, 0x02})) << i;
      // Dropping the refused client leaves just the admitted ones in `all`, which the request
      // phase below indexes.
      all.pop_back();
    }
  }
  // Equality holds because admitted clients stay open in `all`, so they give no slot back during
  // the loop.
  EXPECT_EQ(admitted, static_cast<int>(proxy_security::ConnectionBudget::total_limit));
  // Every admitted client sends its request at once, and each is served.
  std::vector<std::string> replies(all.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // The index is captured by value, because the loop changes `i` while the threads run.
    threads.emplace_back([&, i] {
      replies[i] = all[i]->connect_to(echo.port());
      // A reply other than success is left in place, so the check after the joins prints the bytes
      // that were received.
      if (replies[i] == success_reply)
        replies[i] = all[i]->echo("n" + std::to_string(i)) == "n" + std::to_string(i) ? "echoed" : "no echo";
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : replies) EXPECT_EQ(r, "echoed");
  // Destroying the clients closes their sockets. The relay notices that on its own time, so the
  // loop polls for up to 100 × 20 ms, two seconds, before the final check.
  all.clear();
  for (int i = 0; i < 100 && relay.budget()->tracked_addresses() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(relay.budget()->tracked_addresses(), 0U) << "every slot is free again";
  stop(relay);
}

TEST_F(SshRelayPeers, IdleConnectionsNeverShutOutAnAuthenticatedClient) {
  TestSshd sshd;
  const KeyPair key = trusted_login(sshd);
  EchoServer echo;
  SocksProxy relay(with_key(sshd, key), core);
  ASSERT_TRUE(start(relay));
  // Passed to the pool filler and declared ahead of `idle`, so it outlives whatever `idle` holds.
  asio::io_context io;
  // Kept in scope to the end of the test, so the idle connections are still there while the real
  // client authenticates and sends data.
  const auto idle = test_support::fill_handshake_pool(io, relay.bound_port(), *relay.budget());
  ASSERT_FALSE(idle.empty()) << "the handshake pool never filled";
  SocksClient client;
  ASSERT_TRUE(client.connect(relay.bound_port()));
  EXPECT_EQ(client.request(token(relay), echo.port()), success_reply);
  EXPECT_EQ(client.echo("through the bastion"), "through the bastion");
  stop(relay);
}

TEST_F(SshRelayPeers, ABastionPortThatIsNotSshIsNamedInOneSentence) {
  // The user gave the port of something else, or of nothing at all, as the bastion's. The
  // other server greets like SSH and then answers in HTTP: its bytes are no SSH packet.
  asio::io_context io;
  tcp::acceptor web(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::thread web_server([&] {
    tcp::socket peer(io);
    boost::system::error_code ec;
    web.accept(peer, ec);
    char buf[256];
    // Takes in the client's opening bytes before answering, as a server that waits for a request
    // would.
    peer.read_some(asio::buffer(buf), ec);
    asio::write(
        peer,
        asio::buffer(std::string_view("SSH-2.0-OpenSSH_9.2\r\nHTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")),
        ec);
    // Holds the connection open while the relay reads the answer. Closing at once with unread
    // input could reset the connection and lose those bytes.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  });
  struct Http {
    std::uint16_t port;
  } http{web.local_endpoint().port()};
  const std::uint16_t nothing = net::testing::unused_port();
  struct Case {
    std::uint16_t port;
    std::string message;
  };
  const Case cases[] = {
      {http.port, "SSH connection failed: the server at 127.0.0.1:" + std::to_string(http.port) +
                      " does not speak SSH, so this is probably not the bastion's SSH port."},
      {nothing, "SSH connection failed: 127.0.0.1:" + std::to_string(nothing) +
                    " refused the connection, so no SSH server is listening there."},
  };
  for (const auto& c : cases) {
    // No host key was approved for either port, and the expected messages do not mention one: both
    // attempts fail before the trust check could matter.
    SocksProxyConfig config;
    config.ssh_host = "127.0.0.1";
    config.ssh_port = c.port;
    config.ssh_username = "nobody";
    config.ssh_password = SecretString("never sent");
    config.known_hosts_path = store();
    config.host_key_trust = trust;
    auto started = try_relay(std::move(config));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), c.message);
  }
  // The thread uses `io` and `web` by reference, so it must finish before they go out of scope;
  // destroying a joinable std::thread would also end the program.
  web_server.join();
}

TEST_F(SshRelayPeers, ClientsAreServedBesideAConnectionFlood) {
  TestSshd sshd;
  const KeyPair key = trusted_login(sshd);
  EchoServer echo;
  SocksProxy relay(with_key(sshd, key), core);
  ASSERT_TRUE(start(relay));
  {
    test_support::Flood flood(relay.bound_port());
    // Waits until more than 5000 connections have been opened, so the first client already meets a
    // relay under load.
    ASSERT_TRUE(test_support::eventually([&] { return flood.opened() > 5000; }));
    for (int i = 0; i < 10; ++i) {
      SCOPED_TRACE(i);
      SocksClient client;
      ASSERT_TRUE(client.connect(relay.bound_port()));
      EXPECT_EQ(client.request(token(relay), echo.port()), success_reply);
      EXPECT_EQ(client.echo("beside the flood"), "beside the flood");
    }
  }
  stop(relay);
}

TEST_F(SshRelayPeers, CancellingASetUpWhoseBastionNeverAnswersEndsItAtOnce) {
  // A listener that accepts and stays silent: the SSH handshake never completes.
  asio::io_context io;
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  ProxyState state;
  TunnelRequest request;
  request.ssh_host = "127.0.0.1";
  request.ssh_port = silent.local_endpoint().port();
  request.ssh_username = "nobody";
  request.ssh_password = SecretString("never sent");
  const auto began = std::chrono::steady_clock::now();
  // The lambda is a coroutine that captures by reference, so `state` and `request` must live until
  // the wait below returns. The request is moved from when the coroutine runs and must not be used
  // here afterwards.
  auto setting_up = test_support::start_coroutine(harness.executor(), [&]() -> asio::awaitable<Result<void>> {
    co_return co_await create_socks_proxy_core(state, core, std::move(request), nullptr, 0);
  });
  tcp::socket peer(io);
  // Blocks until the set-up's connection arrives, so the cancellation cannot come before the relay
  // has dialled.
  silent.accept(peer);
  // Gives the set-up time to get past the TCP connect and into waiting for the SSH handshake.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  state.supersede_setups();  // what cancel_socks_proxy_setup does
  auto result = test_support::wait_for_coroutine(std::move(setting_up));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), setup_cancelled_message);
  // The measured time includes the 200 ms pause above.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_FALSE(state.relay->relay) << "no relay is left behind";
  // The abandoned SSH connection goes away too.
  char byte = 0;
  boost::system::error_code ec;
  // Discards what the SSH client had sent before it was cancelled, one byte at a time, until the
  // connection ends. An orderly close and a reset both count as gone.
  for (;;) {
    const auto n = peer.read_some(asio::buffer(&byte, 1), ec);
    if (ec || n == 0) break;
  }
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

}  // namespace
}  // namespace quelmar::socks_proxy
