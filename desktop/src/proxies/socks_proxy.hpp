/// The SSH tunnel's local side: ProxyState (the slot of the running SOCKS5 relay, the host-key
/// trust handle and the tunnel set-up counter), the relay's configuration and the SocksProxy
/// object with its loopback listeners and connection budget. The tunnel itself (connecting to
/// the bastion, the SOCKS5 exchange and forwarded channels) is a RelayCore plugged in by its
/// owner. Accept loops and connections run as tasks on the shared runtime.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/error.hpp"
#include "base/secret_string.hpp"
#include "kubeconfig/context_transaction.hpp"
#include "proxies/proxy_security.hpp"
#include "proxies/ssh_host_key_trust.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/notify.hpp"
#include "runtime/stop.hpp"

namespace quelmar::dispatcher {
struct CommandDesc;
}

namespace quelmar::socks_proxy {

inline constexpr std::string_view log_target = "quelmar_ide_lib::socks_proxy";
inline constexpr std::string_view setup_cancelled_message = "SOCKS proxy setup was superseded by another context";
inline constexpr std::string_view no_username_message =
    "SSH username is empty and the current operating-system username could not be determined";
inline constexpr auto ssh_connect_limit = std::chrono::seconds{30};
inline constexpr auto ssh_disconnect_limit = std::chrono::seconds{5};
inline constexpr auto listener_stop_limit = std::chrono::seconds{5};
inline constexpr auto socks_handshake_limit = std::chrono::seconds{5};

/// A fresh `SocksProxy` error with the set-up cancellation text.
QuelmarError setup_cancelled_error();

using ssh_host_key_trust::HostKeyRejection;
using ssh_host_key_trust::SshHostKeyTrust;

struct SocksProxyConfig {
  std::string listen_host = "127.0.0.1";
  std::string ssh_host;
  std::string ssh_username;
  /// Taken out and wiped once the tunnel is up.
  std::optional<SecretString> ssh_password;
  std::optional<std::string> ssh_private_key_path;
  std::filesystem::path known_hosts_path;
  SshHostKeyTrust host_key_trust;
  std::uint16_t local_port = 0;
  std::uint16_t ssh_port = 22;
  bool use_proxy_dns = false;
};

/// One client connection, admitted and counted.
struct RelayConnection {
  boost::asio::ip::tcp::socket socket;
  boost::asio::ip::tcp::endpoint peer;
  proxy_security::ConnectionPermit permit;
  std::shared_ptr<const proxy_security::ProxyAccessCredential> credential;
  std::string label;
  bool use_proxy_dns = false;
  /// The greeting, the credential check and the request share this one deadline.
  std::chrono::steady_clock::time_point handshake_deadline;
};

/// An established tunnel: serves one client connection at a time per call, and disconnects.
class RelayTunnel {
 public:
  virtual ~RelayTunnel() = default;
  /// Serves a client that has already passed the SOCKS5 greeting and the user name and token
  /// check (the next bytes are its request), until either side ends; the accept loop stops
  /// it on shutdown.
  virtual boost::asio::awaitable<void> serve(RelayConnection connection) = 0;
  /// An orderly disconnect (reason 11, by application).
  virtual boost::asio::awaitable<Result<void>> disconnect() = 0;
  /// Where connection tasks must run (the SSH session's strand), if the tunnel needs one.
  virtual std::optional<boost::asio::any_io_executor> connection_executor() { return std::nullopt; }
};

/// Makes tunnels: the SSH connection in production, fakes in tests.
class RelayCore {
 public:
  virtual ~RelayCore() = default;
  /// Connects, checks the host key and authenticates; a refused host key leaves its reason in
  /// `rejection`.
  virtual boost::asio::awaitable<Result<std::shared_ptr<RelayTunnel>>> connect(
      const SocksProxyConfig& config, std::shared_ptr<HostKeyRejection> rejection) = 0;
};

class SocksProxy {
 public:
  /// Holds the configuration, a fresh credential and budget; nothing is started or bound.
  SocksProxy(SocksProxyConfig config, std::shared_ptr<RelayCore> core);
  SocksProxy(const SocksProxy&) = delete;
  SocksProxy& operator=(const SocksProxy&) = delete;
  /// Signals shutdown without waiting.
  ~SocksProxy();

  /// Brings the tunnel up, wipes the password, binds 127.0.0.1 (and ::1 when it can) on the
  /// configured port, or on one port chosen by the system for both when it is 0.
  boost::asio::awaitable<Result<void>> start(bool enable_wsl_listener);
  /// Stops the listeners and their connections and disconnects; never fails, bounded in time.
  boost::asio::awaitable<void> stop();

  [[nodiscard]] const SocksProxyConfig& config() const noexcept { return m_config; }
  [[nodiscard]] const std::shared_ptr<const proxy_security::ProxyAccessCredential>& credential() const noexcept {
    return m_credential;
  }
  [[nodiscard]] const std::shared_ptr<proxy_security::ConnectionBudget>& budget() const noexcept { return m_budget; }
  /// The port the listeners are bound to (0 before start).
  [[nodiscard]] std::uint16_t bound_port() const noexcept { return m_bound_port; }
  [[nodiscard]] std::size_t listener_count() const noexcept { return m_listeners; }
  [[nodiscard]] const std::shared_ptr<HostKeyRejection>& host_key_rejection() const noexcept {
    return m_host_key_rejection;
  }

  struct Loops;  // the running accept loops: count and wake-up

 private:
  SocksProxyConfig m_config;
  std::shared_ptr<RelayCore> m_core;
  std::shared_ptr<const proxy_security::ProxyAccessCredential> m_credential;
  std::shared_ptr<proxy_security::ConnectionBudget> m_budget;
  std::shared_ptr<RelayTunnel> m_tunnel;
  std::optional<runtime::StopSource> m_shutdown;
  std::shared_ptr<Loops> m_loops;
  std::shared_ptr<HostKeyRejection> m_host_key_rejection = std::make_shared<HostKeyRejection>();
  std::uint16_t m_bound_port = 0;
  std::size_t m_listeners = 0;
};

/// The SOCKS5 greeting (user name and password is the only method offered back) and the RFC
/// 1929 check of user "quelmar" and the relay's token; the received password is wiped. Once
/// the credential checked out, `admit` decides whether the client may go on: when it says no,
/// the connection ends with budget_exhausted_text and no further reply.
boost::asio::awaitable<Result<void>> authenticate_socks_client(boost::asio::ip::tcp::socket& client,
                                                               const proxy_security::ProxyAccessCredential& credential,
                                                               std::function<bool()> admit);

/// The running relay, behind an async mutex held across a whole set-up or removal.
struct RelaySlot {
  runtime::AsyncMutex mutex;
  std::unique_ptr<SocksProxy> relay;  // guarded by mutex
};

class ProxyState final : public context_transaction::SetupCancellation {
 public:
  ProxyState() = default;
  ProxyState(const ProxyState&) = delete;
  ProxyState& operator=(const ProxyState&) = delete;

  const std::shared_ptr<RelaySlot> relay = std::make_shared<RelaySlot>();
  const SshHostKeyTrust host_key_trust;

  /// Moves the set-up counter by one and wakes every waiter; the new value.
  std::uint64_t supersede_setups();
  void cancel_running_setups() override { supersede_setups(); }
  /// Completes once the counter differs from `generation`.
  boost::asio::awaitable<void> wait_for_setup_cancellation(std::uint64_t generation);
  [[nodiscard]] std::uint64_t setup_generation() const noexcept { return m_setup_generation.load(); }

 private:
  std::atomic<std::uint64_t> m_setup_generation{0};
  runtime::Notify m_setup_changed;
};

/// Stops and drops the running relay, if any (the counter moves first, so a set-up still
/// running gives up).
boost::asio::awaitable<Result<void>> remove_socks_proxy_core(ProxyState& state);

/// The SSH user name of a plan: trimmed, or when blank the first of USER, LOGNAME and USERNAME
/// that is set and not blank (trimmed); empty when there is none.
std::string resolve_ssh_username(std::string_view given);

struct TunnelRequest {
  std::string listen_host = "127.0.0.1";
  std::string ssh_host;
  std::uint16_t ssh_port = 22;
  std::string ssh_username;
  std::optional<SecretString> ssh_password;
  std::optional<std::string> ssh_private_key_path;
  std::uint16_t local_port = 0;
  bool use_proxy_dns = true;
  bool enable_wsl_listener = true;
};

/// Replaces the running relay with a new one over `core`. Every wait is raced against the
/// set-up counter and, when `transactions` is given, against transaction `id`: the counter
/// moving fails with setup_cancelled_error(), the transaction ending with the superseded error.
boost::asio::awaitable<Result<void>> create_socks_proxy_core(ProxyState& state, std::shared_ptr<RelayCore> core,
                                                             TunnelRequest request,
                                                             context_transaction::ContextTransactionState* transactions,
                                                             std::uint64_t id);

/// cancel_socks_proxy_setup, remove_socks_proxy.
std::vector<dispatcher::CommandDesc> commands(ProxyState& state);

}  // namespace quelmar::socks_proxy
