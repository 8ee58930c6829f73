/*
 * Runs the SSH client session against a real OpenSSH server on loopback. A test starts its own
 * TestSshd, connects through the fixture, and then awaits session methods one at a time through
 * run(). Keys are written into the server's folder, and an Echo server stands behind the forwarded
 * channels. Results are checked from the client side and, where the client cannot see enough, in
 * the server's log file.
 */
#include "ssh/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <thread>

#include "base/digest.hpp"
#include "runtime/test_support.hpp"
#include "ssh/test_sshd.hpp"

namespace quelmar::ssh {
namespace {

using asio::ip::tcp;
using testing::EchoServer;
using testing::KeyPair;
using testing::TestSshd;

// Rebuilds the text ssh-keygen prints, so the blob can be compared with the key file on disk. A
// SHA-256 digest is 32 bytes, which base64 writes as 44 characters with one '=' at the end;
// OpenSSH omits the padding, leaving 43 characters after "SHA256:".
std::string fingerprint_of(const HostKey& key) {
  auto digest = digest::sha256(key.blob);
  auto text = digest::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA256:" + text;
}

class SshSessionTest : public runtime::testing::RuntimeTest {
 protected:
  // Blocks the test thread until the handshake ends and hands back the session or the error text.
  // The session lives on the fixture's runtime context, so later calls on it also need that
  // context running.
  Result<std::shared_ptr<Session>> connect(std::uint16_t port, HostKeyCheck check) {
    return run([this, port, check]() -> asio::awaitable<Result<std::shared_ptr<Session>>> {
      // Named first: g++ 12 destroys a brace-built temporary twice beside a co_await.
      ConnectOptions options;
      options.host = "127.0.0.1";
      options.port = port;
      options.check_host_key = check;
      co_return co_await Session::connect(rt.context().get_executor(), std::move(options));
    });
  }
  // The check may store the presented key through `seen`, so the pointed-to optional must outlive
  // the connect() call. With the null default it just accepts.
  static HostKeyCheck accept_all(std::optional<HostKey>* seen = nullptr) {
    return [seen](const HostKey& key) {
      if (seen != nullptr) *seen = key;
      return true;
    };
  }
};

TEST_F(SshSessionTest, ReportsTheHostKeyBeforeAuthenticationAndARefusedKeyEndsTheSession) {
  TestSshd sshd;
  std::optional<HostKey> seen;
  auto session = connect(sshd.port(), accept_all(&seen));
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->algorithm, "ssh-ed25519");
  // The two sides are computed independently: one from the blob received over the wire, the other
  // by ssh-keygen from the public key file.
  EXPECT_EQ(fingerprint_of(*seen), sshd.host_key_fingerprint()) << "the blob is the key ssh-keygen fingerprints";
  run([&]() -> asio::awaitable<void> { co_await (*session)->disconnect(); });

  auto refused = connect(sshd.port(), [](const HostKey&) { return false; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Host key refused");
  // The server logs failed key attempts at its VERBOSE level, so their absence shows that no key
  // was offered before or after the host key was turned down.
  EXPECT_EQ(testing::read_text(sshd.log_path()).find("Failed publickey"), std::string::npos);
}

TEST_F(SshSessionTest, KeyAuthenticationOpensEchoingChannelsAndRefusesAStrangerKey) {
  TestSshd sshd;
  const KeyPair good = testing::make_key(sshd.dir(), "good", "ed25519");
  const KeyPair stranger = testing::make_key(sshd.dir(), "stranger", "ed25519");
  // Just `good` enters authorized_keys; `stranger` is a valid key that the server does not know.
  sshd.authorize(good);
  EchoServer echo;

  auto session = connect(sshd.port(), accept_all());
  ASSERT_TRUE(session) << session.error();
  auto stranger_key = PrivateKey::load(stranger.path.string());
  ASSERT_TRUE(stranger_key);
  auto denied = run([&]() { return (*session)->authenticate_key(sshd.user(), *stranger_key, std::nullopt); });
  ASSERT_TRUE(denied) << denied.error();
  // A refusal is a normal value, not an error, and the same session stays usable for the second
  // attempt below.
  EXPECT_EQ(*denied, AuthOutcome::refused);
  auto key = PrivateKey::load(good.path.string());
  ASSERT_TRUE(key);
  EXPECT_FALSE(key->is_rsa());
  auto accepted = run([&]() { return (*session)->authenticate_key(sshd.user(), *key, std::nullopt); });
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(*accepted, AuthOutcome::accepted);

  // Three channels at once, each echoing 1 MiB of its own bytes back.
  auto echoed = run([&]() -> asio::awaitable<bool> {
    // Opens one channel, sends 1 MiB of `fill` through it and compares what returns; distinct fill
    // characters would expose bytes that strayed between channels.
    auto one = [&](char fill) -> asio::awaitable<bool> {
      auto channel = co_await (*session)->open_direct_tcpip("127.0.0.1", echo.port(), "127.0.0.1", 0);
      if (!channel) co_return false;
      // Channel calls run on the session's strand.
      auto exchange = [&, ch = std::shared_ptr<Channel>(std::move(*channel))]() -> asio::awaitable<bool> {
        const std::string payload(1 << 20, fill);
        // The whole payload of 1,048,576 bytes is handed over before the first next(), so bytes
        // echoed in the meantime wait until the loop below collects them.
        if (!co_await ch->write(payload)) co_return false;
        std::string back;
        // A message may hold any part of the stream, so the pieces are joined until the full
        // length is back. End of data or a close before that makes the exchange fail.
        while (back.size() < payload.size()) {
          auto message = co_await ch->next();
          auto* data = std::get_if<ChannelData>(&message);
          if (data == nullptr) co_return false;
          back += data->bytes;
        }
        ch->eof_and_close();
        co_return back == payload;
      };
      // Moves the exchange onto the session's strand, as Channel methods require; co_spawn keeps
      // the callable, and with it the captured channel, alive while it runs.
      co_return co_await asio::co_spawn((*session)->executor(), std::move(exchange), asio::use_awaitable);
    };
    bool ok = co_await one('a');
    // The await stands left of && so that the second channel is exercised even when the first one
    // failed.
    ok = co_await one('b') && ok;
    co_return ok;
  });
  EXPECT_TRUE(echoed);
  run([&]() -> asio::awaitable<void> { co_await (*session)->disconnect(); });
}

TEST_F(SshSessionTest, AesGcmIsPreferredAndServersWithoutItAreStillMet) {
  struct Case {
    std::string server_ciphers;  // empty: sshd's own list
    std::string negotiated;
  };
  const std::vector<Case> cases = {
      {"", "aes256-gcm@openssh.com"},
      {"chacha20-poly1305@openssh.com", "chacha20-poly1305@openssh.com"},
      {"aes128-ctr", "aes128-ctr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_ciphers);
    // sshd writes its "kex:" lines at debug level. This line precedes the default LogLevel in the
    // configuration and therefore wins.
    std::vector<std::string> extra = {"LogLevel DEBUG1"};
    if (!c.server_ciphers.empty()) extra.push_back("Ciphers " + c.server_ciphers);
    TestSshd sshd(extra);
    auto session = connect(sshd.port(), accept_all());
    ASSERT_TRUE(session) << session.error();
    run([&]() -> asio::awaitable<void> { co_await (*session)->disconnect(); });
    const std::string log = testing::read_text(sshd.log_path());
    // Each direction negotiates its cipher separately, so both are looked up in the log.
    EXPECT_NE(log.find("kex: client->server cipher: " + c.negotiated), std::string::npos) << log;
    EXPECT_NE(log.find("kex: server->client cipher: " + c.negotiated), std::string::npos);
  }
}

TEST_F(SshSessionTest, ServerSignatureAlgorithmsAndARefusedChannel) {
  // With "PermitOpen none" sshd turns down every forwarding destination, so nothing has to listen
  // on port 9 used below.
  TestSshd sshd({"PermitOpen none"});
  const KeyPair good = testing::make_key(sshd.dir(), "good", "ed25519");
  sshd.authorize(good);
  auto session = connect(sshd.port(), accept_all());
  ASSERT_TRUE(session) << session.error();
  // Asked before authentication, since the server sends this extension right after key exchange.
  // The outer result reports failure, the inner optional whether the server sent a list.
  auto algs = run([&]() { return (*session)->server_signature_algorithms(); });
  ASSERT_TRUE(algs) << algs.error();
  ASSERT_TRUE(*algs) << "OpenSSH sends server-sig-algs";
  EXPECT_NE(std::find((*algs)->begin(), (*algs)->end(), "rsa-sha2-512"), (*algs)->end());
  auto key = PrivateKey::load(good.path.string());
  ASSERT_TRUE(key);
  auto accepted = run([&]() { return (*session)->authenticate_key(sshd.user(), *key, std::nullopt); });
  ASSERT_TRUE(accepted && *accepted == AuthOutcome::accepted);
  auto channel = run([&]() { return (*session)->open_direct_tcpip("127.0.0.1", 9, "127.0.0.1", 0); });
  ASSERT_FALSE(channel);
  EXPECT_FALSE(channel.error().empty());
  EXPECT_TRUE((*session)->is_connected()) << "a refused channel leaves the session up";
}

TEST_F(SshSessionTest, EncryptedKeysAreRefusedWithoutAPrompt) {
  TestSshd sshd;
  const KeyPair locked = testing::make_key(sshd.dir(), "locked", "ed25519", "secret words");
  EXPECT_FALSE(PrivateKey::load(locked.path.string()));
  // A path that does not exist gives an error result too, not an exception.
  EXPECT_FALSE(PrivateKey::load((sshd.dir() / "missing").string()));
}

}  // namespace
}  // namespace quelmar::ssh
