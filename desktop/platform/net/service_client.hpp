/// HTTPS client profile for the maker's web services (version policy, feedback, update
/// feed and packages): one total time-out for the whole exchange, redirects per caller
/// policy (never from https to anything else), a cap on the answer body, and certificates
/// checked against the system store or, in tests, an injected authority. A client is plain
/// configuration; each `send` runs on the awaiting coroutine's executor (a strand).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/error.hpp"
#include "net/http_response.hpp"

namespace quelmar::net {

struct ServiceClientConfig {
  /// Everything from the first connect to the last body byte, redirects included.
  std::chrono::milliseconds total_timeout = std::chrono::seconds{30};
  /// 0: a redirect answer is taken as the final answer.
  std::size_t max_redirects = 0;
  /// Body bytes read before the answer is marked over the limit and reading stops.
  std::size_t body_limit = 64 * 1024;
  /// Trusted in place of the system store (the fakes' authority in tests).
  std::optional<std::string> ca_pem;
  /// An extra rule each redirect target (absolute URL text) must pass.
  std::function<bool(std::string_view url)> redirect_allowed;
};

struct ServiceRequest {
  std::string method = "GET";
  /// Absolute https URL, query included.
  std::string url;
  Headers headers;
  std::string body;
};

struct ServiceResponse {
  unsigned status = 0;
  Headers headers;
  /// At most `body_limit` bytes.
  std::string body;
  /// The answer had more body than `body_limit`; reading stopped there.
  bool over_limit = false;
  /// The URL that gave this answer (after redirects).
  std::string url;
};

/// Error texts of the profile.
namespace service_texts {
inline constexpr std::string_view not_https = "only https addresses are allowed";
inline constexpr std::string_view redirect_not_https = "refused a redirect to an address that is not https";
inline constexpr std::string_view redirect_refused = "refused a redirect to an address outside the allowed hosts";
inline constexpr std::string_view too_many_redirects = "too many redirects";
inline constexpr std::string_view bad_ca = "invalid certificate authority";
}  // namespace service_texts

class ServiceClient {
 public:
  /// Fails when the configured authority is not PEM certificate text.
  static Result<ServiceClient> build(ServiceClientConfig config);

  boost::asio::awaitable<Result<ServiceResponse>> send(ServiceRequest request) const;

  [[nodiscard]] const ServiceClientConfig& config() const noexcept { return m_config; }

 private:
  explicit ServiceClient(ServiceClientConfig config) : m_config(std::move(config)) {}
  ServiceClientConfig m_config;
};

/// "HTTP status client error (404 Not Found) for url (https://...)" for 4xx, "server
/// error" for 5xx.
std::string status_error_text(unsigned status, std::string_view url);

/// The https URL's host (lower case) and whether it parses as an absolute https URL without
/// user-info.
std::optional<std::string> https_host(std::string_view url);

}  // namespace quelmar::net
