/// The SSH side of the SOCKS5 relay: connecting to the bastion (host-key check before any
/// credential, password or key login, RSA only with SHA-2 signatures), forwarded channels
/// with their open limit, the SOCKS5 request of one client after its credential check, and
/// the copying between the client and its channel with a byte budget per direction.
/// Connection tasks run on the SSH session's strand; the request and forwarding code sees
/// channels only through ChannelOpener, so it runs against in-memory channels in tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "app/error.hpp"
#include "proxies/socks_proxy.hpp"
#include "ssh/session.hpp"

namespace quelmar::socks_proxy {

inline constexpr auto channel_open_limit = std::chrono::seconds{15};
inline constexpr auto local_dns_limit = std::chrono::seconds{15};
inline constexpr std::uint64_t direction_byte_budget = 1ULL << 30;
inline constexpr std::size_t client_read_buffer = 8192;

inline constexpr std::string_view rsa_sha1_only_message =
    "The SSH bastion advertises only the legacy ssh-rsa/SHA-1 signature algorithm for this RSA key. Quelmar refuses "
    "SHA-1. Update the bastion to accept rsa-sha2-256 or rsa-sha2-512, or use an Ed25519/ECDSA key.";
inline constexpr std::string_view rsa_refused_message =
    "SSH RSA key authentication failed using RSA/SHA-2. Quelmar does not fall back to legacy ssh-rsa/SHA-1. Verify "
    "the username and key, update the bastion to accept rsa-sha2-256 or rsa-sha2-512, or use an Ed25519/ECDSA key.";

/// An open forwarded channel, as the connection task uses it.
class ForwardedChannel {
 public:
  virtual ~ForwardedChannel() = default;
  virtual boost::asio::awaitable<ssh::ChannelMessage> next() = 0;
  virtual boost::asio::awaitable<ssh::Result<void>> write(std::string_view bytes) = 0;
  virtual void eof_and_close() = 0;
};

using OpenedChannel = tl::expected<std::unique_ptr<ForwardedChannel>, std::string>;

/// Opens forwarded channels to (host, port); a failure is a plain text for the client's error.
class ChannelOpener {
 public:
  virtual ~ChannelOpener() = default;
  virtual boost::asio::awaitable<OpenedChannel> open(std::string host, std::uint16_t port) = 0;
};

/// A failed SSH connect to the bastion at host:port as the one sentence the user sees
/// ("SSH connection failed: " and its cause); `raw` is the SSH client's own text, which goes to
/// the debug log only.
std::string ssh_connect_failure_message(std::string_view raw, std::string_view host, std::uint16_t port);

/// The RSA signatures to try, given the server's "server-sig-algs" (none: no extension).
Result<std::vector<std::string>> rsa_sha2_attempts(const std::optional<std::vector<std::string>>& advertised);

/// The client's SOCKS5 request (after the credential check), the channel, the reply, and the
/// forwarding. Every reply that the protocol allows is sent before the error is returned.
boost::asio::awaitable<Result<void>> handle_socks_connection(boost::asio::ip::tcp::socket& client,
                                                             ChannelOpener& opener, bool use_proxy_dns,
                                                             std::chrono::steady_clock::time_point handshake_deadline,
                                                             std::uint64_t byte_budget = direction_byte_budget);

/// Copies both ways until either side ends; each direction may move at most `byte_budget`.
boost::asio::awaitable<Result<void>> forward_traffic_raw(boost::asio::ip::tcp::socket& client,
                                                         ForwardedChannel& channel,
                                                         std::uint64_t byte_budget = direction_byte_budget);

/// Opens channels over an SSH session: each open runs as a task of its own, the caller waits
/// at most channel_open_limit, and a channel confirmed after that is closed.
class SshChannelOpener final : public ChannelOpener {
 public:
  explicit SshChannelOpener(std::shared_ptr<ssh::Session> session) : m_session(std::move(session)) {}
  boost::asio::awaitable<OpenedChannel> open(std::string host, std::uint16_t port) override;

 private:
  std::shared_ptr<ssh::Session> m_session;
};

/// The production tunnel core: the SSH connection of the relay.
class SshRelayCore final : public RelayCore {
 public:
  boost::asio::awaitable<Result<std::shared_ptr<RelayTunnel>>> connect(
      const SocksProxyConfig& config, std::shared_ptr<HostKeyRejection> rejection) override;
};

}  // namespace quelmar::socks_proxy
