/*
 * Fetches one https URL and collects the answer, following redirects as configured.
 * `ServiceClient::send` races one timer against `Exchange::all`, which loops over the hops. Each
 * hop goes through `Exchange::one`, which splits the URL with `target_of`, builds an `HttpClient`
 * for that origin and gathers the body up to the limit. Failures come back as `Result` errors,
 * while an HTTP error status is an ordinary response that the caller has to inspect.
 */
#include "net/service_client.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "net/http_client.hpp"
#include "runtime/race.hpp"

namespace quelmar::net {
namespace {

namespace asio = boost::asio;
namespace urls = boost::urls;

std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes `unsigned char` because `std::tolower` is undefined for negative values,
  // which a plain `char` can hold.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The BIO reads straight from `pem` without copying it, so it must not outlive the string. Parsing
// ends with the first certificate found, and `X509_free` accepts the null left by a failed parse.
bool valid_ca_pem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  const bool ok = cert != nullptr;
  X509_free(cert);
  BIO_free(bio);
  return ok;
}

// An empty result means the status has no phrase here; `status_error_text` then prints the bare
// number, as in "(418)".
std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

struct Target {
  Origin origin;
  std::string path_and_query;
};

Result<Target> target_of(std::string_view text) {
  auto parsed = urls::parse_absolute_uri(text);
  if (!parsed) return fail(Error(ErrorKind::invalid_request, "invalid URL: " + parsed.error().message()));
  const urls::url_view& u = *parsed;
  if (lower(u.scheme()) != "https")
    return fail(Error(ErrorKind::invalid_request, std::string(service_texts::not_https)));
  if (u.has_userinfo()) return fail(Error(ErrorKind::invalid_request, "invalid URL: user-info is not allowed"));
  Target t;
  t.origin.scheme = "https";
  // `host_address` gives an IPv6 host without its brackets, "::1" for "[::1]"; other hosts keep
  // their encoded form.
  t.origin.host =
      lower(u.host_type() == urls::host_type::ipv6 ? std::string(u.host_address()) : std::string(u.encoded_host()));
  if (t.origin.host.empty()) return fail(Error(ErrorKind::invalid_request, "invalid URL: missing host"));
  t.origin.port = 443;
  if (u.has_port() && !u.port().empty()) {
    if (u.port_number() == 0) return fail(Error(ErrorKind::invalid_request, "invalid URL: invalid port"));
    t.origin.port = u.port_number();
  }
  t.path_and_query = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.path_and_query += "?" + std::string(u.encoded_query());
  return t;
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Holds the configuration by reference, so the `ServiceClient` that owns it must stay alive until
// the awaited exchange ends.
struct Exchange {
  const ServiceClientConfig& config;

  asio::awaitable<Result<ServiceResponse>> one(const ServiceRequest& request) const {
    auto target = target_of(request.url);
    if (!target) co_return fail(target.error());
    HttpClientConfig hc;
    hc.origin = target->origin;
    hc.tls.ca_pem = config.ca_pem;
    // Each phase may use the whole budget; the timer in `send` is what bounds their sum across all
    // hops.
    hc.timeouts.connect = config.total_timeout;
    hc.timeouts.write = config.total_timeout;
    hc.timeouts.read = config.total_timeout;
    HttpClient client(co_await asio::this_coro::executor, std::move(hc));
    HttpRequest req;
    req.method = request.method;
    req.target = target->path_and_query;
    req.headers = request.headers;
    req.body = request.body;
    auto stream = co_await client.send_streaming(std::move(req));
    if (!stream) co_return fail(stream.error());
    ServiceResponse out;
    out.status = stream->status();
    out.headers = stream->headers();
    out.url = request.url;
    for (;;) {
      auto piece = co_await stream->next();
      if (!piece) co_return fail(piece.error());
      if (!*piece) break;
      // A body of exactly `body_limit` bytes passes. With a limit of 100 and 90 bytes held, a
      // piece of 20 adds its first 10 and sets the flag. The held size never exceeds the limit, so
      // the subtraction cannot wrap.
      if (out.body.size() + (*piece)->size() > config.body_limit) {
        out.over_limit = true;
        out.body.append(**piece, 0, config.body_limit - out.body.size());
        stream->close();
        break;
      }
      out.body += **piece;
    }
    co_return out;
  }

  // Takes the request by value because the method, body, headers and URL are rewritten between
  // hops.
  asio::awaitable<Result<ServiceResponse>> all(ServiceRequest request) const {
    for (std::size_t hop = 0;; ++hop) {
      auto response = co_await one(request);
      if (!response || !is_redirect(response->status) || config.max_redirects == 0) co_return response;
      auto location = find_header(response->headers, "location");
      if (!location) co_return response;
      // `hop` equals the redirects already followed: with a maximum of 2, the third redirect
      // answer fails, after three requests.
      if (hop >= config.max_redirects) {
        co_return fail(Error(ErrorKind::invalid_request, std::string(service_texts::too_many_redirects)));
      }
      auto base = urls::parse_absolute_uri(request.url);
      auto ref = urls::parse_uri_reference(*location);
      if (!base || !ref) co_return fail(Error(ErrorKind::protocol, "invalid redirect location"));
      urls::url next;
      if (auto r = urls::resolve(*base, *ref, next); !r) {
        co_return fail(Error(ErrorKind::protocol, "invalid redirect location"));
      }
      // A Location may carry a fragment, which `target_of` would reject on the next hop.
      next.remove_fragment();
      if (lower(next.scheme()) != "https") {
        co_return fail(Error(ErrorKind::invalid_request, std::string(service_texts::redirect_not_https)));
      }
      const std::string next_text(next.buffer());
      // The rule sees the resolved absolute URL, never the raw Location, and is not asked about
      // the first URL. An unset rule accepts every https target.
      if (config.redirect_allowed && !config.redirect_allowed(next_text)) {
        co_return fail(Error(ErrorKind::invalid_request, std::string(service_texts::redirect_refused)));
      }
      const unsigned status = response->status;
      // A 303 turns any method into GET, whereas 301 and 302 do so just for POST: a PUT answered
      // with 302 stays a PUT. For 307 and 308 the method and body are repeated. The two headers go
      // because they describe the dropped body.
      if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
        request.method = "GET";
        request.body.clear();
        std::erase_if(request.headers, [](const Header& h) {
          const auto n = lower(h.name);
          return n == "content-type" || n == "content-length";
        });
      }
      request.url = next_text;
    }
  }
};

}  // namespace

Result<ServiceClient> ServiceClient::build(ServiceClientConfig config) {
  if (config.ca_pem && !valid_ca_pem(*config.ca_pem)) {
    return fail(Error(ErrorKind::invalid_request, std::string(service_texts::bad_ca)));
  }
  return ServiceClient(std::move(config));
}

asio::awaitable<Result<ServiceResponse>> ServiceClient::send(ServiceRequest request) const {
  const Exchange exchange{m_config};
  asio::steady_timer timer(co_await asio::this_coro::executor, m_config.total_timeout);
  auto step = exchange.all(std::move(request));
  // Index 1 means the timer won. `as_tuple` delivers the wait's error code as a value, so a
  // cancelled timer does not throw.
  auto raced = co_await runtime::first_of(std::move(step), timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) co_return fail(Error(ErrorKind::timed_out, std::string(texts::timed_out)));
  co_return std::move(std::get<0>(raced));
}

std::string status_error_text(unsigned status, std::string_view url) {
  const std::string_view kind = status >= 500 ? "server error" : "client error";
  std::string code = std::to_string(status);
  const auto phrase = reason_phrase(status);
  if (!phrase.empty()) code += " " + std::string(phrase);
  return "HTTP status " + std::string(kind) + " (" + code + ") for url (" + std::string(url) + ")";
}

// Applies the same parsing as `send`, so a URL refused there for its form gives nullopt here too.
std::optional<std::string> https_host(std::string_view url) {
  auto t = target_of(url);
  if (!t) return std::nullopt;
  return t->origin.host;
}

}  // namespace quelmar::net
