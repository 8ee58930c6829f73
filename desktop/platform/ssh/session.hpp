/// An SSH client session over libssh: TCP connect, key exchange, a host-key check before any
/// authentication, password and public-key authentication, "direct-tcpip" channels and an
/// orderly disconnect. libssh stays inside this library. Each session owns a strand; every
/// libssh call of the session and its channels runs there, driven non-blocking by one pump
/// coroutine. Session methods may be awaited from any executor; Channel methods only from the
/// session's strand (executor()).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "base/secret_string.hpp"

namespace quelmar::ssh {

/// Failures carry the library's or the system's description.
template <class T>
using Result = tl::expected<T, std::string>;

/// The server's host key as presented after key exchange.
struct HostKey {
  /// "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
  std::string algorithm;
  /// The key in SSH wire encoding.
  std::string blob;
};

/// Accepts (true) or refuses the server's key; runs on the session's strand.
using HostKeyCheck = std::function<bool(const HostKey&)>;

/// Client settings that libssh lets us choose; the others are its own defaults.
struct Settings {
  std::uint64_t rekey_bytes = 1ULL << 30;
  std::chrono::seconds rekey_time{3600};
};

struct ConnectOptions {
  std::string host;
  std::uint16_t port = 22;
  HostKeyCheck check_host_key;
  Settings settings;
};

enum class AuthOutcome { accepted, refused };

/// A private key loaded from a file; encrypted keys are refused, never prompted for.
class PrivateKey {
 public:
  static Result<PrivateKey> load(const std::string& path);
  PrivateKey(PrivateKey&&) noexcept;
  PrivateKey& operator=(PrivateKey&&) noexcept;
  ~PrivateKey();
  [[nodiscard]] bool is_rsa() const noexcept;

  struct Impl;

 private:
  explicit PrivateKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
  friend class Session;
};

struct ChannelData {
  std::string bytes;
};
struct ChannelEof {};
struct ChannelClosed {};
/// What a channel delivers next; extended data (stderr) is dropped by the session.
using ChannelMessage = std::variant<ChannelData, ChannelEof, ChannelClosed>;

class Session;

/// A forwarded channel. Use only on the session's strand. Dropping it closes the channel.
class Channel {
 public:
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  /// The next message; ChannelClosed forever once the channel or the session has ended.
  boost::asio::awaitable<ChannelMessage> next();
  /// Hands all bytes to the channel, waiting while the peer's window is full.
  boost::asio::awaitable<Result<void>> write(std::string_view bytes);
  /// Sends end of data, then a close; failures are ignored.
  void eof_and_close();

  struct State;

 private:
  friend class Session;
  Channel(std::shared_ptr<Session> session, std::shared_ptr<State> state);
  std::shared_ptr<Session> m_session;
  std::shared_ptr<State> m_state;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  /// TCP (the resolved addresses in order), versions, key exchange, then the host-key check.
  /// A refused key ends the session with "Host key refused". Cancelling the await abandons the
  /// attempt.
  static boost::asio::awaitable<Result<std::shared_ptr<Session>>> connect(boost::asio::any_io_executor executor,
                                                                          ConnectOptions options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  [[nodiscard]] boost::asio::any_io_executor executor() const;

  /// The algorithms of the server's "server-sig-algs" extension, none when it sent none.
  boost::asio::awaitable<Result<std::optional<std::vector<std::string>>>> server_signature_algorithms();
  boost::asio::awaitable<Result<AuthOutcome>> authenticate_password(std::string user, SecretString password);
  /// `rsa_algorithm` ("rsa-sha2-512" or "rsa-sha2-256") is the only signature an RSA key may
  /// make; it is ignored for other keys.
  boost::asio::awaitable<Result<AuthOutcome>> authenticate_key(std::string user, const PrivateKey& key,
                                                               std::optional<std::string> rsa_algorithm);
  /// Opens a "direct-tcpip" channel and waits for the server's answer. Cancelling the await
  /// closes the channel when the answer comes.
  boost::asio::awaitable<Result<std::unique_ptr<Channel>>> open_direct_tcpip(std::string host, std::uint16_t port,
                                                                             std::string originator,
                                                                             std::uint16_t originator_port);
  /// Sends a disconnect (by application) and ends the session; channels see ChannelClosed.
  boost::asio::awaitable<void> disconnect();
  [[nodiscard]] bool is_connected() const noexcept;

  struct Impl;

 private:
  explicit Session(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> m_impl;
  friend class Channel;
};

}  // namespace quelmar::ssh
