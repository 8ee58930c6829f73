/// The Kubernetes API client: built from a ClientConfig (TLS, token, token file, basic auth,
/// client certificates, exec plugins, impersonation, proxy-url), it sends get, list (with
/// selectors, paging, the server's Table form and metadata-only lists), create and
/// discovery requests and streams text bodies (pod logs). Failures carry the chain the
/// message helpers read and the server's Status. Never logs a credential. Coroutines on the
/// caller's executor, which must be a strand (Runtime::spawn gives each task one).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "json/nlohmann.hpp"
#include "kube/client_config.hpp"
#include "net/error.hpp"
#include "net/http_client.hpp"

namespace quelmar::kube {

/// The server's metav1.Status of a failed request.
struct Status {
  std::string status;   // "Failure"
  std::string message;  // may be empty
  std::string reason;   // "NotFound", "Forbidden", "Expired", ...
  int code = 0;
  std::optional<std::chrono::seconds> retry_after;  // details.retryAfterSeconds or Retry-After
};

/// A failed request: the HTTP layer's chain (connect, TLS, proxy, time-out...), or an HTTP
/// error status with the parsed Status, or a client-side failure (credentials, bad answer).
struct ClientError {
  enum class Kind {
    config,      // the configuration cannot be used (bad CA, key, token file...)
    credential,  // the exec plugin or token file failed
    transport,   // net::Error below
    http,        // the server answered with an error status
    decode,      // the answer is not what was asked for
    cancelled,
    invalid_request,  // a path segment or raw path the client refuses to send (empty, "." or "..")
  };
  Kind kind = Kind::transport;
  /// The outermost display text ("ApiError: pods is forbidden: ... (Forbidden)" for http).
  std::string text;
  /// The transport chain for Kind::transport (its sources and diagnostic text).
  std::optional<net::Error> transport;
  /// Kind::http: the HTTP status and the parsed Status (when the body held one).
  unsigned http_status = 0;
  std::optional<Status> status;
};

template <class T>
using KubeCallResult = tl::expected<T, ClientError>;

/// The failure of an answer that is not the JSON it should be.
ClientError invalid_json_error();

/// Where a request goes. An empty group means the core API (/api/v1); segments and query
/// values are percent-encoded by the client.
struct ResourceRef {
  std::string group;
  std::string version = "v1";
  std::string plural;
  std::optional<std::string> namespace_;
  std::optional<std::string> name;
  std::optional<std::string> subresource;  // "log", "status", ...
};

enum class ListForm { full, table, metadata_only };

struct ListOptions {
  std::optional<std::string> label_selector;
  std::optional<std::string> field_selector;
  std::optional<std::uint32_t> limit;
  std::optional<std::string> continue_token;
  std::optional<std::string> resource_version;
  ListForm form = ListForm::full;
};

using Query = std::vector<std::pair<std::string, std::string>>;

/// A streamed text body (pod logs). next() gives the next piece as it arrives, or nothing
/// at the end. Dropping it closes the connection.
class TextStream {
 public:
  virtual ~TextStream() = default;
  virtual boost::asio::awaitable<KubeCallResult<std::optional<std::string>>> next() = 0;
};

struct ClientOptions {
  /// Replaces the system name lookup for the API server (the DNS fallback does not use it;
  /// it rewrites the config instead). Empty: getaddrinfo.
  net::Resolver resolver;
  /// Extra headers on every request (the local relay's credential, for instance).
  std::vector<std::pair<std::string, std::string>> extra_headers;
  /// Credentials for a SOCKS5 proxy-url that carries none itself (the local relay).
  std::optional<std::string> socks_username;
  std::optional<SecretString> socks_password;
  /// How long a token file's content is reused before the file is read again.
  std::chrono::milliseconds token_file_cache = std::chrono::minutes{1};
};

class Client {
 public:
  /// Checks and loads everything the configuration names (CA, certificates, token file)
  /// without contacting the server. The exec plugin runs at the first request.
  static KubeCallResult<std::shared_ptr<Client>> create(boost::asio::any_io_executor executor, ClientConfig config,
                                                        ClientOptions options = {});
  virtual ~Client() = default;

  [[nodiscard]] virtual const ClientConfig& config() const noexcept = 0;

  /// GET of one object (or a subresource).
  virtual boost::asio::awaitable<KubeCallResult<nlohmann::json>> get(ResourceRef ref, Query query = {}) = 0;
  /// GET of a collection.
  virtual boost::asio::awaitable<KubeCallResult<nlohmann::json>> list(ResourceRef ref, ListOptions options = {}) = 0;
  /// POST of a new object (access and rules reviews).
  virtual boost::asio::awaitable<KubeCallResult<nlohmann::json>> create(ResourceRef ref, nlohmann::json body) = 0;
  /// GET of a raw API path: "/version", "/api", "/apis", "/apis/apps/v1".
  virtual boost::asio::awaitable<KubeCallResult<nlohmann::json>> get_path(std::string path) = 0;
  /// GET of a raw target (an API path with its query, already encoded) with the given Accept
  /// header, answered with JSON. The path must be one the client can send as it stands.
  virtual boost::asio::awaitable<KubeCallResult<nlohmann::json>> get_target_json(std::string target,
                                                                                 std::string accept) = 0;
  /// The same GET, answered with the body's text, for callers that read it as it is parsed.
  virtual boost::asio::awaitable<KubeCallResult<std::string>> get_target_text(std::string target,
                                                                              std::string accept) = 0;
  /// GET of a text body as a stream; `no_read_timeout` turns the read time-out off (followed logs).
  virtual boost::asio::awaitable<KubeCallResult<std::unique_ptr<TextStream>>> stream_text(ResourceRef ref, Query query,
                                                                                          bool no_read_timeout) = 0;
};

}  // namespace quelmar::kube
