/// HTTP/1.1 client over TCP or TLS, directly or through an HTTP CONNECT or SOCKS5 proxy:
/// buffered exchanges and streamed bodies (pod logs, watches), pooled keep-alive
/// connections, connect/write/read time-outs and cancellation through the awaiting
/// coroutine's cancellation slot (terminal cancellation closes the connection). Runs on
/// the executor it is given; a client's copies share one pool and may be used from any
/// thread (run each exchange on a strand when the executor is multi-threaded).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/error.hpp"
#include "net/http_response.hpp"
#include "net/proxy.hpp"
#include "net/tls.hpp"

namespace quelmar::net {

namespace asio = boost::asio;

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";  // path and query, already encoded
  Headers headers;           // Host and Content-Length are added by the client
  std::string body;
};

struct HttpResponse {
  unsigned status = 0;
  Headers headers;
  std::string body;
};

/// Where requests go: scheme "http" or "https", a host name or IP literal (no brackets),
/// and a port.
struct Origin {
  std::string scheme = "https";
  std::string host;
  std::uint16_t port = 443;

  /// From "https://host[:port][/base]"; the path part is ignored.
  static Result<Origin> parse(std::string_view url);
  [[nodiscard]] bool is_tls() const noexcept { return scheme == "https"; }
};

inline constexpr auto default_connect_timeout = std::chrono::seconds{30};
inline constexpr auto default_write_timeout = std::chrono::seconds{295};
inline constexpr auto default_read_timeout = std::chrono::seconds{295};
/// Idle pooled connections older than this are closed instead of reused.
inline constexpr auto pool_idle_timeout = std::chrono::seconds{90};
/// Upper bound of a buffered response body (streams have none).
inline constexpr std::size_t max_buffered_body = std::size_t{512} * 1024 * 1024;

struct Timeouts {
  /// Name lookup, TCP connect, proxy tunnel and TLS handshake together.
  std::chrono::milliseconds connect = default_connect_timeout;
  /// Each write of the request.
  std::chrono::milliseconds write = default_write_timeout;
  /// The longest wait for data on an open connection; none for followed streams.
  std::optional<std::chrono::milliseconds> read = std::chrono::milliseconds{default_read_timeout};
};

/// Host name -> addresses (IP literals as text). Replaces the system lookup; an empty
/// list or an error fails the connect.
using Resolver = std::function<asio::awaitable<Result<std::vector<std::string>>>(std::string host)>;

struct HttpClientConfig {
  Origin origin;
  TlsConfig tls;
  std::optional<ProxyConfig> proxy;
  /// Trust for an https:// proxy (its own name is verified); default the system store.
  TlsConfig proxy_tls;
  Timeouts timeouts;
  Resolver resolver;  // empty: getaddrinfo
};

/// Idle connections by (scheme, host, port, proxy, TLS identity). Shareable between clients.
class ConnectionPool;
std::shared_ptr<ConnectionPool> make_connection_pool();
/// Idle connections currently held (for tests and diagnostics).
std::size_t idle_connection_count(const ConnectionPool& pool);

namespace detail {
struct Connection;
struct ClientState;
}  // namespace detail

/// A response whose body is read as it arrives. Dropping it before the end closes the
/// connection; a body read to its end returns a reusable connection to the pool.
class ResponseStream {
 public:
  ResponseStream();
  ResponseStream(ResponseStream&&) noexcept;
  ResponseStream& operator=(ResponseStream&&) noexcept;
  ~ResponseStream();

  [[nodiscard]] unsigned status() const noexcept { return m_status; }
  [[nodiscard]] const Headers& headers() const noexcept { return m_headers; }
  /// The next piece of the body as it came off the wire (chunk framing removed), or
  /// nothing once the body is complete.
  asio::awaitable<Result<std::optional<std::string>>> next();
  /// Reads the rest of the body into one text.
  asio::awaitable<Result<std::string>> read_all();
  /// Closes the connection now.
  void close();

 private:
  friend struct detail::ClientState;
  struct Impl;
  unsigned m_status = 0;
  Headers m_headers;
  std::unique_ptr<Impl> m_impl;
};

class HttpClient {
 public:
  HttpClient(asio::any_io_executor executor, HttpClientConfig config, std::shared_ptr<ConnectionPool> pool = {});

  /// Sends the request and reads the whole response.
  asio::awaitable<Result<HttpResponse>> send(HttpRequest request) const;
  /// Sends the request and returns once the response head has arrived.
  asio::awaitable<Result<ResponseStream>> send_streaming(HttpRequest request) const;

  [[nodiscard]] const HttpClientConfig& config() const noexcept;
  [[nodiscard]] const std::shared_ptr<ConnectionPool>& pool() const noexcept;

 private:
  std::shared_ptr<detail::ClientState> m_state;
};

}  // namespace quelmar::net
