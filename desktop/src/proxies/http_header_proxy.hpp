/// The header forwarder: a local HTTP CONNECT proxy on loopback that checks the per-instance
/// credential, tunnels only to the context's API server and opens the CONNECT to the user's
/// upstream proxy with the configured headers. Its pure pieces (header validation, the
/// upstream and API-server URLs, the first lines of the two heads, the local credential
/// check, the upstream CONNECT, message-safe text) do no I/O and run on any thread; the
/// forwarder's accept loops and connections are tasks on the shared runtime. Every failure is
/// a QuelmarError of kind http_proxy. Header and authorization values are secrets: they stay
/// in SecretString, buffers that held them are wiped, and they never reach a message.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/error.hpp"
#include "base/secret_string.hpp"
#include "proxies/proxy_security.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/stop.hpp"

namespace quelmar::dispatcher {
struct CommandDesc;
}

namespace quelmar::http_header_proxy {

/// One configured header as a plan carries it; the value may be a secret.
struct ProxyHeaderInput {
  std::string name;
  SecretString value;
};

/// One validated header to add to the upstream CONNECT.
struct InjectedHeader {
  std::string name;         // as typed, trimmed; sent with this spelling
  SecretString value;       // the value's bytes
  std::string header_name;  // the name in ASCII lower case, for case-insensitive matching
};

struct UpstreamEndpoint {
  std::string host;  // as in the URL (IPv6 with brackets, letter case kept)
  std::uint16_t port = 80;
  std::optional<SecretString> authorization;  // "Basic ..." from the URL's user-info
};

struct HostPort {
  std::string host;  // IPv6 with brackets
  std::uint16_t port = 0;
};

/// First 200 characters, everything outside printable ASCII as '?', trimmed.
std::string sanitize_for_message(std::string_view text);

Result<InjectedHeader> validate_header(std::string_view name, std::string_view value);
Result<void> validate_headers(std::span<const ProxyHeaderInput> headers);

Result<UpstreamEndpoint> parse_upstream(std::string_view url);
/// "http://{host}:{port}" with the host in lower case.
Result<std::string> proxy_origin(std::string_view url);
/// Host in lower case, port from the URL or the scheme's default.
Result<HostPort> api_server_target(std::string_view server_url);

Result<std::string> first_line(std::string_view head);
std::string method_of(std::string_view line);
/// Nothing when the line is not a CONNECT request; else the target as written.
Result<std::optional<std::string>> parse_connect_target(std::string_view line);
/// The failure text is the bare reason ("missing port", ...).
Result<HostPort> split_connect_target(std::string_view target);

/// True only for exactly one Proxy-Authorization line in the head, equal to `expected`
/// (compared in constant time with respect to the contents).
bool has_valid_local_authorization(std::string_view head, std::string_view expected);

/// The whole CONNECT head for the upstream. A configured Proxy-Authorization header
/// replaces the URL's credentials.
SecretString build_connect_request(std::string_view target, const std::optional<SecretString>& upstream_authorization,
                                   std::span<const InjectedHeader> headers);

bool is_success_status(std::string_view status_line);
std::string describe_connect_failure(std::string_view host, std::uint16_t port, std::string_view target,
                                     std::string_view status_line);

// ---- The forwarder ----

inline constexpr std::string_view log_target = "quelmar_ide_lib::http_header_proxy";
inline constexpr std::size_t client_head_limit = 16384;
inline constexpr std::size_t upstream_head_limit = 8192;
inline constexpr std::uint64_t tunnel_byte_budget = 1073741824;  // per direction
inline constexpr auto listener_stop_limit = std::chrono::seconds{5};

struct ForwarderTimeouts {
  /// The request head carries the credential: it must arrive while the connection may wait
  /// in the handshake pool.
  std::chrono::seconds client_head = proxy_security::ConnectionBudget::handshake_time_limit;
  std::chrono::seconds upstream_connect{15};
  std::chrono::seconds upstream_head{10};
  /// Once one side of a tunnel has ended its stream, how long the other may stay silent.
  std::chrono::seconds half_closed_idle{60};
};

/// Immutable once the forwarder runs; shared by its accept loops and connections. The
/// upstream authorization and the header values are wiped when it is freed.
struct HttpConnectProxyConfig {
  std::shared_ptr<const proxy_security::ProxyAccessCredential> credential;
  std::string upstream_host;  // as in the proxy-url (IPv6 with brackets)
  std::uint16_t upstream_port = 80;
  std::optional<SecretString> upstream_authorization;
  std::vector<InjectedHeader> headers;
  std::string api_host;  // lower case (IPv6 with brackets)
  std::uint16_t api_port = 443;
  ForwarderTimeouts timeouts;
  std::uint64_t tunnel_budget = tunnel_byte_budget;
};

/// The latest upstream failure of a forwarder, for the user interface.
class LastErrorSlot {
 public:
  void set(std::optional<std::string> text) {
    const std::lock_guard lock(m_mutex);
    m_text = std::move(text);
  }
  [[nodiscard]] std::optional<std::string> get() const {
    const std::lock_guard lock(m_mutex);
    return m_text;
  }

 private:
  mutable std::mutex m_mutex;
  std::optional<std::string> m_text;  // guarded by m_mutex
};

struct Head {
  std::string head;  // up to and including the blank line
  std::string rest;  // bytes that came after it in the same reads
  Head() = default;
  Head(Head&&) noexcept = default;
  Head& operator=(Head&&) noexcept = default;
  /// Heads may carry credentials: both buffers are wiped.
  ~Head();
};

/// Reads one head; the size is checked before each read of at most 1024 bytes.
boost::asio::awaitable<Result<Head>> read_head(boost::asio::ip::tcp::socket& stream, std::size_t limit);
/// A complete text/plain reply, then the write side is shut down; failures are ignored.
boost::asio::awaitable<void> respond_and_close(boost::asio::ip::tcp::socket& stream, std::string_view status,
                                               std::string_view body);
boost::asio::awaitable<void> reject_unauthorized(boost::asio::ip::tcp::socket& stream);
/// Relays both ways until both sides have ended (an end of stream is passed on as a
/// half-close) or until the first failure; each direction's bytes, the already forwarded ones
/// included, are bounded by `budget`. Once one side has ended, the tunnel also ends when the
/// other stays silent for `half_closed_idle`.
boost::asio::awaitable<Result<void>> relay_tunnel_with_budget(
    boost::asio::ip::tcp::socket& client, boost::asio::ip::tcp::socket& upstream, std::uint64_t sent_to_upstream,
    std::uint64_t sent_to_client, std::uint64_t budget = tunnel_byte_budget,
    std::chrono::seconds half_closed_idle = std::chrono::seconds{60});
/// Serves one accepted client to its end. It waits in the handshake pool until its head with
/// the credential is in; a client whose credential checks out while no counted slot is left
/// is closed without a byte, with budget_exhausted_text.
boost::asio::awaitable<Result<void>> handle_connection(boost::asio::ip::tcp::socket client,
                                                       std::shared_ptr<const HttpConnectProxyConfig> config,
                                                       std::shared_ptr<LastErrorSlot> last_error,
                                                       proxy_security::PendingConnection pending);

class HttpConnectProxy {
 public:
  /// Binds 127.0.0.1 on a port the system picks and [::1] on the same port when it can, and
  /// starts one accept loop for each.
  static boost::asio::awaitable<Result<std::unique_ptr<HttpConnectProxy>>> start(
      std::shared_ptr<const HttpConnectProxyConfig> config);
  /// For a cluster: the API server from `server_url`, the upstream from `proxy_url`, the
  /// headers validated in order (each input's value is wiped once checked) and a fresh
  /// credential.
  static boost::asio::awaitable<Result<std::unique_ptr<HttpConnectProxy>>> start(std::vector<ProxyHeaderInput>& headers,
                                                                                 std::string_view server_url,
                                                                                 std::string_view proxy_url);
  HttpConnectProxy(const HttpConnectProxy&) = delete;
  HttpConnectProxy& operator=(const HttpConnectProxy&) = delete;
  /// Signals the listeners without waiting.
  ~HttpConnectProxy();

  /// Signals the listeners and waits for them (they end their connections first) for at
  /// most 5 s. Never fails.
  boost::asio::awaitable<void> stop();

  [[nodiscard]] std::uint16_t port() const noexcept { return m_port; }
  [[nodiscard]] std::size_t listener_count() const noexcept { return m_listeners; }
  [[nodiscard]] const std::shared_ptr<const HttpConnectProxyConfig>& config() const noexcept { return m_config; }
  [[nodiscard]] const std::shared_ptr<LastErrorSlot>& last_error() const noexcept { return m_last_error; }
  [[nodiscard]] const std::shared_ptr<proxy_security::ConnectionBudget>& budget() const noexcept { return m_budget; }

  struct Loops;

 private:
  HttpConnectProxy() = default;
  std::shared_ptr<const HttpConnectProxyConfig> m_config;
  std::shared_ptr<LastErrorSlot> m_last_error = std::make_shared<LastErrorSlot>();
  std::shared_ptr<proxy_security::ConnectionBudget> m_budget = proxy_security::ConnectionBudget::production();
  std::optional<runtime::StopSource> m_shutdown;
  std::shared_ptr<Loops> m_loops;
  std::uint16_t m_port = 0;
  std::size_t m_listeners = 0;
};

/// The one running forwarder of the application, behind an async mutex held across a whole
/// start or stop.
struct HttpHeaderProxyState {
  runtime::AsyncMutex mutex;
  std::unique_ptr<HttpConnectProxy> proxy;  // guarded by mutex
};

/// A listener on `host` (a loopback address) on a port the system picks.
Result<std::shared_ptr<boost::asio::ip::tcp::acceptor>> bind_primary(const boost::asio::any_io_executor& executor,
                                                                     std::string_view host);

/// "http://quelmar:{token}@127.0.0.1:{port}".
std::string forwarder_proxy_url(const HttpConnectProxy& proxy);

/// Stops the running forwarder first, then starts one for the cluster and keeps it; the
/// forwarder proxy-url. After a failure no forwarder runs.
boost::asio::awaitable<Result<std::string>> start_header_proxy(HttpHeaderProxyState& state,
                                                               std::vector<ProxyHeaderInput> headers,
                                                               std::string server_url, std::string proxy_url);

/// Stops and drops the running forwarder, if any. Always succeeds.
boost::asio::awaitable<Result<void>> stop_header_proxy(HttpHeaderProxyState& state);
/// The running forwarder's last upstream failure; nothing when none runs or none is recorded.
boost::asio::awaitable<std::optional<std::string>> last_error_of(HttpHeaderProxyState& state);

/// remove_http_header_proxy, get_http_header_proxy_last_error.
std::vector<dispatcher::CommandDesc> commands(HttpHeaderProxyState& state);

}  // namespace quelmar::http_header_proxy
