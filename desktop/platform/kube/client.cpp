// The request layer over net::HttpClient: credentials, TLS material, proxy settings, request
// paths and the mapping of answers and failures to ClientError.
#include "kube/client.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>

#include <boost/system/system_error.hpp>

#include "base/digest.hpp"
#include "kube/exec_credential.hpp"
#include "net/percent.hpp"
#include "runtime/blocking.hpp"

namespace quelmar::kube {
// Defined outside the unnamed namespace, so it has external linkage, unlike the other helpers
// here. The text is fixed and carries nothing of the parser's message or of the body.
ClientError invalid_json_error() {
  ClientError e;
  e.kind = ClientError::Kind::decode;
  e.text = "the server's answer is not valid JSON";
  return e;
}

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr std::string_view accept_json = "application/json";
// The types are listed in order of preference: a server that cannot render the Table form may
// answer with plain JSON. Code that asks for a table must therefore look at the kind of what comes
// back.
constexpr std::string_view accept_table = "application/json;as=Table;v=v1;g=meta.k8s.io,application/json";
constexpr std::string_view accept_metadata =
    "application/json;as=PartialObjectMetadataList;v=v1;g=meta.k8s.io,application/json";
/// What is read of an error answer on a stream (the Status of a failed log request).
constexpr std::size_t max_stream_error_body = 64 * 1024;
/// Upper bound of a token file or of a certificate or key file.
constexpr std::size_t max_credential_file = 1024 * 1024;

// Returning tl::unexpected instead of a finished result lets the same call serve any
// KubeCallResult<T>, from a plain return as well as from co_return.
tl::unexpected<ClientError> failure(ClientError::Kind kind, std::string text) {
  ClientError e;
  e.kind = kind;
  e.text = std::move(text);
  return tl::unexpected(std::move(e));
}

// The kind is read before the error is moved into e.transport; after the move it could no longer
// be relied on. Cancellation gets a kind of its own, so callers can tell a request that was given
// up from one that failed.
ClientError transport_error(net::Error error) {
  ClientError e;
  const bool cancelled = error.kind() == net::ErrorKind::cancelled;
  e.kind = cancelled ? ClientError::Kind::cancelled : ClientError::Kind::transport;
  e.text = cancelled ? "the request was cancelled" : "failed to send the request";
  e.transport = std::move(error);
  return e;
}

// For a cancellation that arrives as an exception, where there is no net::Error to attach. Kind
// and text match those of transport_error, so callers need not care which way it came.
ClientError cancelled_error() {
  ClientError e;
  e.kind = ClientError::Kind::cancelled;
  e.text = "the request was cancelled";
  return e;
}

/// The reason the API server gives for a status code when its answer carries no Status.
std::string reason_for(unsigned code) {
  switch (code) {
    case 400: return "BadRequest";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 405: return "MethodNotAllowed";
    case 406: return "NotAcceptable";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 415: return "UnsupportedMediaType";
    case 422: return "Invalid";
    case 429: return "TooManyRequests";
    case 500: return "InternalError";
    case 503: return "ServiceUnavailable";
    case 504: return "Timeout";
    default: return "Unknown";
  }
}

// Reads a Retry-After value given in seconds. The whole trimmed text must be one decimal number: "
// 30 " gives 30 s, while "1.5", "-1", an empty text, a number too large for long long or the HTTP
// date form give nothing.
std::optional<std::chrono::seconds> parse_seconds(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < 0) return std::nullopt;
  return std::chrono::seconds{value};
}

/// An error answer: the Status of its body when it holds one, else one made from the code.
/// The body itself never reaches the text.
ClientError http_error(unsigned code, const net::Headers& headers, std::string_view body) {
  ClientError e;
  e.kind = ClientError::Kind::http;
  // http_status keeps the code of the HTTP answer itself; status.code below may be replaced by the
  // one the body states.
  e.http_status = code;
  Status status;
  status.status = "Failure";
  status.code = static_cast<int>(code);
  // With exceptions turned off, a body that is not JSON gives a discarded value. That is not an
  // object, so the defaults set above stay in place.
  const Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_object() && parsed.value("kind", std::string()) == "Status") {
    // A key that is missing or holds something other than a string counts as empty, so one odd
    // field does not cost the rest of the Status.
    auto text_of = [&](const char* key) {
      auto it = parsed.find(key);
      return it != parsed.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    status.status = text_of("status");
    status.message = text_of("message");
    status.reason = text_of("reason");
    if (auto it = parsed.find("code"); it != parsed.end() && it->is_number_integer()) status.code = it->get<int>();
    if (auto d = parsed.find("details"); d != parsed.end() && d->is_object()) {
      // The delay in the body is taken before the Retry-After header, which is only looked at
      // further down when this one is missing, negative or not an integer.
      if (auto r = d->find("retryAfterSeconds"); r != d->end() && r->is_number_integer() && r->get<long long>() >= 0)
        status.retry_after = std::chrono::seconds{r->get<long long>()};
    }
  }
  if (status.reason.empty()) status.reason = reason_for(code);
  if (!status.retry_after) {
    if (auto header = net::find_header(headers, "Retry-After")) status.retry_after = parse_seconds(*header);
  }
  // A 404 with an empty body ends as "ApiError: the server answered with HTTP status 404
  // (NotFound)": there is no message, so the code is named, and the reason comes from reason_for.
  const std::string what =
      status.message.empty() ? "the server answered with HTTP status " + std::to_string(code) : status.message;
  e.text = "ApiError: " + what + " (" + status.reason + ")";
  e.status = std::move(status);
  return e;
}

KubeCallResult<Json> decode_json(const net::HttpResponse& response) {
  // Anything outside 200 to 299 is an error, redirects included, and http_error then copes with a
  // body that is not JSON. A success with an empty body fails in the parse below and gives the
  // invalid JSON error.
  if (response.status < 200 || response.status > 299)
    return tl::unexpected(http_error(response.status, response.headers, response.body));
  Json parsed = Json::parse(response.body, nullptr, false);
  if (parsed.is_discarded()) return tl::unexpected(invalid_json_error());
  return parsed;
}

// ---- files and TLS material --------------------------------------------------------------

/// The whole file, or the reason it cannot be read (never its content).
tl::expected<std::string, std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // errno must be read straight after the failed open, before another library call can overwrite
  // it.
  if (!in) return tl::unexpected(std::string(std::strerror(errno)));
  std::string out;
  char buf[8192];
  // The last, short block makes read() fail although bytes have arrived, so gcount() has to be
  // checked too. A file of 10000 bytes comes as 8192 and then 1808; the third read yields 0 and
  // ends the loop. Without the second test the tail would be lost.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out.append(buf, static_cast<std::size_t>(in.gcount()));
    // Checked after each block, so memory use stays within one block of the limit even for a path
    // that never ends, such as a device. A file of exactly 1 MiB still passes.
    if (out.size() > max_credential_file) {
      OPENSSL_cleanse(out.data(), out.size());
      OPENSSL_cleanse(buf, sizeof buf);
      return tl::unexpected(std::string("the file is too large"));
    }
  }
  // The file may be a private key or a token, and the last block would otherwise stay behind on
  // the stack.
  OPENSSL_cleanse(buf, sizeof buf);
  // The loop ends in the same way at the end of the file and on an I/O error; only bad() tells
  // them apart. Without this test a truncated key or token would be returned as a whole one.
  if (in.bad()) return tl::unexpected(std::string("read error"));
  return out;
}

/// A token file's content, trimmed as kubectl trims it.
tl::expected<SecretString, std::string> read_token_file(const std::string& path) {
  auto text = read_file(path);
  if (!text) return tl::unexpected("failed to read the token file '" + path + "': " + text.error());
  SecretString raw(std::move(*text));
  // v only points into raw, so raw has to live until the trimmed copy is made in the return
  // statement.
  std::string_view v = raw.expose();
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  // A file of nothing but white space is refused here; otherwise it would become an Authorization
  // header with no token after "Bearer ".
  if (v.empty()) return tl::unexpected("the token file '" + path + "' is empty");
  return SecretString(std::string(v));
}

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// BIO_new_mem_buf does not copy: the BIO reads the caller's bytes, which must outlive it. The
// length has to fit an int, and a negative one would make OpenSSL look for a terminating zero
// instead.
BioPtr memory_bio(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// Reads certificates until one read fails, so the count stops at the first block that cannot be
// parsed. Client::create only asks whether it is zero.
std::size_t count_certificates(std::string_view pem) {
  auto bio = memory_bio(pem);
  std::size_t n = 0;
  while (X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) ++n;
  // The loop can only end with a failed read, which leaves an entry in OpenSSL's per-thread error
  // queue. Left there, it could be taken for the failure of a later, unrelated OpenSSL call on
  // this thread.
  ERR_clear_error();
  return n;
}

/// Nothing when the certificate (the first of the chain) and the key belong together, else
/// what is wrong.
std::optional<std::string> check_identity(std::string_view cert_pem, std::string_view key_pem) {
  auto cert_bio = memory_bio(cert_pem);
  // Only the first certificate is read, so the client's own one must come before any intermediates
  // in the text.
  X509Ptr cert{PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr)};
  if (!cert) {
    ERR_clear_error();
    return "the client certificate is not a PEM certificate";
  }
  auto key_bio = memory_bio(key_pem);
  KeyPtr key{PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr)};
  if (!key) {
    ERR_clear_error();
    return "the client key is not a PEM private key";
  }
  // Compares the certificate's public key with the public part of the private key. It says nothing
  // about expiry or about whether the server will accept the certificate.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return "the client key does not match the client certificate";
  }
  return std::nullopt;
}

SecretString basic_authorization(std::string_view user, std::string_view password) {
  std::string joined;
  // Reserving the full size keeps the appends from reallocating, so the joined user and password
  // exist in just this one buffer and the cleanse below reaches all of it.
  joined.reserve(user.size() + 1 + password.size());
  joined.append(user).push_back(':');
  joined.append(password);
  SecretString value("Basic " + digest::base64_encode(joined));
  OPENSSL_cleanse(joined.data(), joined.size());
  return value;
}

SecretString bearer(std::string_view token) {
  return SecretString("Bearer " + std::string(token));
}

// ---- paths -------------------------------------------------------------------------------

bool usable_segment(std::string_view s) {
  // Dots need no escaping in a URL, so "." and ".." would stay path steps even after encoding and
  // must be refused. Other characters pass; resource_path hands them to encode_path_segment.
  return !s.empty() && s != "." && s != "..";
}

/// A raw API path as callers write them ("/apis/apps/v1"): absolute, no query or fragment,
/// no empty or dot segments, only characters a path may hold literally or %XX escapes.
bool usable_raw_path(std::string_view path) {
  // The root path "/" alone is refused as well, since it has no segment.
  if (path.size() < 2 || path.front() != '/') return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       std::string_view("-._~/:@!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
    if (c == '%') {
      // Both hex digits must lie inside the text. In "/a%2" the escape is at index 2 and the size
      // is 4, so 2 + 2 >= 4 refuses it; "/a%2F" has size 5 and passes.
      if (i + 2 >= path.size() || !std::isxdigit(static_cast<unsigned char>(path[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(path[i + 2])))
        return false;
    } else if (!plain) {
      return false;
    }
  }
  std::size_t start = 1;
  // The "<=" is what catches a trailing slash. For "/api/" start becomes 5, equal to the size, and
  // the empty segment there is refused; for "/api" start also becomes 5, but the size is 4 and the
  // loop ends.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (!usable_segment(path.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

/// An encoded query: unreserved characters, "=", "&" and well-formed percent escapes only.
bool usable_query(std::string_view query) {
  // An empty query passes. "+" and "/" are not in the plain set, so callers must send them
  // percent-encoded.
  for (std::size_t i = 0; i < query.size(); ++i) {
    const auto c = static_cast<unsigned char>(query[i]);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       std::string_view("-._~=&").find(static_cast<char>(c)) != std::string_view::npos;
    if (c == '%') {
      if (i + 2 >= query.size() || !std::isxdigit(static_cast<unsigned char>(query[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(query[i + 2])))
        return false;
    } else if (!plain) {
      return false;
    }
  }
  return true;
}

/// A raw target (path and encoded query) the client may send as it stands.
KubeCallResult<void> usable_target(std::string_view target) {
  // Only the first "?" splits the target; a second one lands in the query, where usable_query
  // refuses it. Without a "?" query_at is npos and substr takes the whole target as the path.
  const auto query_at = target.find('?');
  if (!usable_raw_path(target.substr(0, query_at)))
    return failure(ClientError::Kind::invalid_request, "invalid API path");
  if (query_at != std::string_view::npos && !usable_query(target.substr(query_at + 1)))
    return failure(ClientError::Kind::invalid_request, "invalid API query");
  return {};
}

// Builds the path from the parts that are set, after checking each of them. Group "apps", version
// "v1", namespace "default", plural "deployments", name "web" and subresource "scale" give base +
// "/apis/apps/v1/namespaces/default/deployments/web/scale"; an empty group means the core API
// under "/api/v1". Each part brings its own leading slash, so base should not end in one.
KubeCallResult<std::string> resource_path(const std::string& base, const ResourceRef& ref) {
  auto refuse = [](std::string what) { return failure(ClientError::Kind::invalid_request, std::move(what)); };
  if (!ref.group.empty() && !usable_segment(ref.group)) return refuse("invalid API group");
  if (!usable_segment(ref.version)) return refuse("invalid API version");
  if (!usable_segment(ref.plural)) return refuse("invalid resource name");
  if (ref.namespace_ && !usable_segment(*ref.namespace_)) return refuse("invalid namespace");
  if (ref.name && !usable_segment(*ref.name)) return refuse("invalid object name");
  // A subresource belongs to a single object. Without a name its segment would follow the plural
  // and be read as an object's name.
  if (ref.subresource && (!ref.name || !usable_segment(*ref.subresource))) return refuse("invalid subresource");
  using net::encode_path_segment;
  std::string path = base;
  if (ref.group.empty()) {
    path += "/api/" + encode_path_segment(ref.version);
  } else {
    path += "/apis/" + encode_path_segment(ref.group) + "/" + encode_path_segment(ref.version);
  }
  if (ref.namespace_) path += "/namespaces/" + encode_path_segment(*ref.namespace_);
  path += "/" + encode_path_segment(ref.plural);
  if (ref.name) path += "/" + encode_path_segment(*ref.name);
  if (ref.subresource) path += "/" + encode_path_segment(*ref.subresource);
  return path;
}

std::string with_query(std::string path, const Query& query) {
  if (query.empty()) return path;
  return path + "?" + net::encode_query(query);
}

// Sets no credentials: with_auth adds them to a copy for each attempt, so the request built here
// can be sent again with new ones.
net::HttpRequest request_for(std::string method, std::string target, std::string_view accept) {
  net::HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers.push_back(net::Header{"Accept", std::string(accept)});
  return r;
}

// ---- proxy -------------------------------------------------------------------------------

KubeCallResult<net::ProxyConfig> proxy_config(const ProxyUrl& url, const ClientOptions& options) {
  net::ProxyConfig p;
  p.scheme = url.scheme;
  p.host = url.host;
  p.port = url.port;
  // As kubectl does, host names go to a SOCKS proxy unresolved: the cluster's name may only
  // resolve on the far side.
  p.remote_dns = p.is_socks();
  // User-info is percent-decoded, as URL readers do.
  if (url.username) {
    auto user = net::percent_decode(*url.username);
    if (!user) return failure(ClientError::Kind::config, "the proxy-url has an invalid escape in its user name");
    p.username = std::move(*user);
  }
  if (url.password) {
    auto password = net::percent_decode(url.password->expose());
    if (!password) return failure(ClientError::Kind::config, "the proxy-url has an invalid escape in its password");
    p.password = SecretString(std::move(*password));
  }
  // The user name and password from the options only step in for a SOCKS proxy whose URL names no
  // user. When the options carry a password, it then also replaces one taken from the URL.
  if (p.is_socks() && !p.username && options.socks_username) {
    p.username = options.socks_username;
    if (options.socks_password) p.password = options.socks_password;
  }
  return p;
}

// ---- the client --------------------------------------------------------------------------

struct Transports {
  net::HttpClient standard;   // the configured read time-out
  net::HttpClient streaming;  // no read time-out (followed streams)
};

// What one attempt is sent with, put together anew by credentials() each time. Holding the
// transports by shared_ptr keeps them alive for a running request even when a renewed exec
// certificate replaces them in the client.
struct Credentials {
  std::optional<SecretString> authorization;
  std::shared_ptr<const Transports> transports;
  // Allows the single retry after a 401: only an exec plugin can be asked for a fresh credential.
  bool from_exec = false;
};

// Owns the open response and passes its pieces on without joining or splitting them; an empty
// optional marks the end. Errors in mid-stream come out of next() and are not retried, since
// earlier pieces may already have been handed out.
class TextStreamImpl final : public TextStream {
 public:
  explicit TextStreamImpl(net::ResponseStream stream) : m_stream(std::move(stream)) {}
  asio::awaitable<KubeCallResult<std::optional<std::string>>> next() override {
    auto piece = co_await m_stream.next();
    if (!piece) co_return tl::unexpected(transport_error(std::move(piece.error())));
    co_return std::move(*piece);
  }

 private:
  net::ResponseStream m_stream;
};

// Public calls validate and build a request, then exchange() or stream_text() fetches credentials,
// adds headers and sends it. Instances must be owned by a shared_ptr, because the coroutines call
// shared_from_this(), and prepare() must succeed before the first request.
class ClientImpl final : public Client, public std::enable_shared_from_this<ClientImpl> {
 public:
  ClientImpl(asio::any_io_executor executor, ClientConfig config, ClientOptions options, net::HttpClientConfig http)
      : m_executor(std::move(executor)),
        m_config(std::move(config)),
        m_options(std::move(options)),
        m_http(std::move(http)),
        m_pool(net::make_connection_pool()) {
    // Done in the body because make_transports reads m_executor, m_http and m_pool, which must all
    // be constructed by then.
    m_default = make_transports(m_http.tls);
  }

  /// Everything that can be checked before the first request; the auth header for the
  /// kinds that have a fixed one.
  KubeCallResult<void> prepare();

  [[nodiscard]] const ClientConfig& config() const noexcept override { return m_config; }

  // The arguments are taken by value on purpose: an awaitable starts only when it is awaited, and
  // references to a caller's temporaries could be dangling by then. The same holds for the other
  // calls below.
  asio::awaitable<KubeCallResult<Json>> get(ResourceRef ref, Query query) override {
    auto path = resource_path(m_config.server.base_path, ref);
    if (!path) co_return tl::unexpected(std::move(path.error()));
    auto request = request_for("GET", with_query(std::move(*path), query), accept_json);
    co_return co_await fetch_json(std::move(request));
  }

  asio::awaitable<KubeCallResult<Json>> list(ResourceRef ref, ListOptions options) override {
    auto path = resource_path(m_config.server.base_path, ref);
    if (!path) co_return tl::unexpected(std::move(path.error()));
    Query query;
    if (options.label_selector) query.emplace_back("labelSelector", *options.label_selector);
    if (options.field_selector) query.emplace_back("fieldSelector", *options.field_selector);
    if (options.limit) query.emplace_back("limit", std::to_string(*options.limit));
    if (options.continue_token) query.emplace_back("continue", *options.continue_token);
    if (options.resource_version) query.emplace_back("resourceVersion", *options.resource_version);
    const std::string_view accept = options.form == ListForm::table           ? accept_table
                                    : options.form == ListForm::metadata_only ? accept_metadata
                                                                              : accept_json;
    auto request = request_for("GET", with_query(std::move(*path), query), accept);
    co_return co_await fetch_json(std::move(request));
  }

  asio::awaitable<KubeCallResult<Json>> create(ResourceRef ref, Json body) override {
    auto path = resource_path(m_config.server.base_path, ref);
    if (!path) co_return tl::unexpected(std::move(path.error()));
    auto request = request_for("POST", std::move(*path), accept_json);
    request.headers.push_back(net::Header{"Content-Type", "application/json"});
    // Compact output. By default dump() throws on a string that is not valid UTF-8; with this
    // handler the bad bytes become U+FFFD and the request is still sent.
    request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    co_return co_await fetch_json(std::move(request));
  }

  asio::awaitable<KubeCallResult<Json>> get_path(std::string path) override {
    if (!usable_raw_path(path)) co_return failure(ClientError::Kind::invalid_request, "invalid API path");
    // Only the caller's part is checked; the configured base path is put in front afterwards.
    auto request = request_for("GET", m_config.server.base_path + path, accept_json);
    co_return co_await fetch_json(std::move(request));
  }

  asio::awaitable<KubeCallResult<Json>> get_target_json(std::string target, std::string accept) override {
    if (auto usable = usable_target(target); !usable) co_return tl::unexpected(std::move(usable.error()));
    auto request = request_for("GET", m_config.server.base_path + target, accept);
    co_return co_await fetch_json(std::move(request));
  }

  asio::awaitable<KubeCallResult<std::string>> get_target_text(std::string target, std::string accept) override {
    if (auto usable = usable_target(target); !usable) co_return tl::unexpected(std::move(usable.error()));
    // Goes through exchange() directly, not fetch_json(), because the body is returned as it came
    // and need not be JSON. The status check that decode_json would do is therefore repeated here.
    auto response = co_await exchange(request_for("GET", m_config.server.base_path + target, accept));
    if (!response) co_return tl::unexpected(std::move(response.error()));
    if (response->status < 200 || response->status > 299)
      co_return tl::unexpected(http_error(response->status, response->headers, response->body));
    co_return std::move(response->body);
  }

  asio::awaitable<KubeCallResult<std::unique_ptr<TextStream>>> stream_text(ResourceRef ref, Query query,
                                                                           bool no_read_timeout) override {
    auto path = resource_path(m_config.server.base_path, ref);
    if (!path) co_return tl::unexpected(std::move(path.error()));
    // Stays unchanged as the template for both attempts; with_auth works on a copy.
    const auto request = request_for("GET", with_query(std::move(*path), query), "*/*");
    // Keeps the client alive across the suspensions below, even if the caller drops its last
    // reference meanwhile.
    auto self = shared_from_this();
    for (int attempt = 0;; ++attempt) {
      auto credentials = co_await self->credentials();
      if (!credentials) co_return tl::unexpected(std::move(credentials.error()));
      auto outgoing = self->with_auth(request, *credentials);
      // A followed log may stay silent for a long time, which a read time-out would take for a
      // failure. The reference points into transports owned by credentials, which lives until this
      // attempt is over.
      const net::HttpClient& http =
          no_read_timeout ? credentials->transports->streaming : credentials->transports->standard;
      auto opened = co_await http.send_streaming(std::move(outgoing));
      if (!opened) co_return tl::unexpected(transport_error(std::move(opened.error())));
      const unsigned status = opened->status();
      // Runs at most once, as attempt is 1 afterwards. Invalidating the cached credential comes
      // before the next round, or credentials() could return the rejected one again. Nothing has
      // reached the caller yet, so starting over goes unnoticed.
      if (status == 401 && credentials->from_exec && attempt == 0) {
        opened->close();
        self->m_exec->invalidate();
        continue;
      }
      if (status < 200 || status > 299) {
        std::string body;
        // A read failure ends the loop like the end of the body, and whatever has arrived is used.
        // If the size limit cuts a Status short, it no longer parses and http_error falls back to
        // the status code.
        for (;;) {
          auto piece = co_await opened->next();
          if (!piece || !*piece) break;
          body += **piece;
          if (body.size() > max_stream_error_body) break;
        }
        opened->close();
        co_return tl::unexpected(http_error(status, opened->headers(), body));
      }
      co_return std::unique_ptr<TextStream>(std::make_unique<TextStreamImpl>(std::move(*opened)));
    }
  }

 private:
  // Takes all settings but the TLS ones from m_http, and both clients share the one pool. It takes
  // no lock itself, because transports_for calls it while holding m_mutex, which is not recursive.
  std::shared_ptr<const Transports> make_transports(const net::TlsConfig& tls) const {
    auto standard = m_http;
    standard.tls = tls;
    auto streaming = standard;
    streaming.timeouts.read.reset();
    return std::make_shared<const Transports>(Transports{net::HttpClient(m_executor, std::move(standard), m_pool),
                                                         net::HttpClient(m_executor, std::move(streaming), m_pool)});
  }

  /// The transports that present an exec plugin's client certificate.
  KubeCallResult<std::shared_ptr<const Transports>> transports_for(const ExecCredential& credential) {
    // A plugin that returns only a token, or only half of a pair, leaves the default transports in
    // use, and with them a client certificate from the configuration if there is one.
    if (!credential.client_certificate_pem || !credential.client_key_pem) return m_default;
    // Starting from the configured TLS settings keeps the CA, the server name and the verification
    // choice; only the client identity changes.
    net::TlsConfig tls = m_http.tls;
    tls.client_cert_pem = credential.client_certificate_pem;
    tls.client_key_pem = credential.client_key_pem;
    const std::string identity = tls.identity();
    std::lock_guard lock(m_mutex);
    // As long as the plugin returns the same identity, the clients are reused and the key check
    // below is skipped.
    if (m_exec_transports && m_exec_identity == identity) return m_exec_transports;
    // Checked before anything is stored, so an unusable pair leaves the earlier transports and
    // their identity as they were.
    if (auto wrong = check_identity(*tls.client_cert_pem, tls.client_key_pem->expose()))
      return failure(ClientError::Kind::credential,
                     "getting credentials: the exec plugin's answer is unusable: " + *wrong);
    m_exec_transports = make_transports(tls);
    m_exec_identity = identity;
    return m_exec_transports;
  }

  /// The token of the token file, read again once the cached one is older than the
  /// configured time; while the file cannot be read the last token (or the kubeconfig's
  /// own token) serves.
  asio::awaitable<std::optional<SecretString>> file_token() {
    {
      // The lock ends with this block, since a mutex must not be held across co_await: the
      // coroutine may resume on another thread. Two requests may thus both find the token stale
      // and both read the file, and the later result stays. With a cache time of 60 s, a token
      // read at 0 s serves at 59 s and is read again at 60 s.
      std::lock_guard lock(m_mutex);
      if (m_file_token && Clock::now() - m_file_token_read < m_options.token_file_cache) co_return m_file_token;
    }
    // The path is copied into the lambda, so the read does not depend on the client still being
    // there.
    auto read = [path = *m_config.token_file] { return read_token_file(path); };
    auto fresh = co_await runtime::blocking(std::move(read));
    std::lock_guard lock(m_mutex);
    // A failed read leaves m_file_token_read alone, so the old token serves this request and the
    // next request tries the file again.
    if (fresh) {
      m_file_token = std::move(*fresh);
      m_file_token_read = Clock::now();
    }
    if (m_file_token) co_return m_file_token;
    co_return m_config.token;
  }

  // Looks for a fixed header first, then the token file, then the exec plugin. If none applies,
  // the request goes out over the default transports without an Authorization header.
  asio::awaitable<KubeCallResult<Credentials>> credentials() {
    Credentials out;
    out.transports = m_default;
    try {
      if (m_static_authorization) {
        out.authorization = m_static_authorization;
      } else if (m_config.token_file && (m_config.auth == AuthKind::token || m_config.auth == AuthKind::token_file)) {
        auto token = co_await file_token();
        if (token) out.authorization = bearer(token->expose());
      } else if (m_exec) {
        auto self = shared_from_this();
        // Holding self keeps m_exec and m_config valid while the plugin runs, even if the waiting
        // coroutine is gone by then.
        auto run = [self] { return self->m_exec->get(self->m_config); };
        auto credential = co_await runtime::blocking(std::move(run));
        if (!credential)
          co_return failure(ClientError::Kind::credential, "getting credentials: " + credential.error().message);
        auto transports = transports_for(*credential);
        if (!transports) co_return tl::unexpected(std::move(transports.error()));
        out.transports = std::move(*transports);
        // A plugin may answer with a certificate alone; the transports then carry the identity and
        // no header is set.
        if (credential->token) out.authorization = bearer(credential->token->expose());
        out.from_exec = true;
      }
    } catch (const boost::system::system_error&) {
      // Cancelling the wait surfaces as an exception from co_await. It is turned into a result
      // here, so callers see the same cancelled error as from a cancelled send.
      co_return tl::unexpected(cancelled_error());
    }
    co_return out;
  }

  net::HttpRequest with_auth(const net::HttpRequest& base, const Credentials& credentials) const {
    // Copying matters for the retry: headers are appended, not replaced, so adding to the base
    // itself would send the rejected Authorization along with the new one.
    net::HttpRequest r = base;
    if (credentials.authorization)
      r.headers.push_back(net::Header{"Authorization", std::string(credentials.authorization->expose())});
    for (const auto& [name, value] : m_config.headers) r.headers.push_back(net::Header{name, value});
    for (const auto& [name, value] : m_options.extra_headers) r.headers.push_back(net::Header{name, value});
    return r;
  }

  /// One exchange; after a 401 to an exec plugin's credential the plugin runs once more and
  /// the request is sent again. No other retries.
  asio::awaitable<KubeCallResult<net::HttpResponse>> exchange(net::HttpRequest request) {
    auto self = shared_from_this();
    for (int attempt = 0;; ++attempt) {
      auto credentials = co_await self->credentials();
      if (!credentials) co_return tl::unexpected(std::move(credentials.error()));
      auto outgoing = self->with_auth(request, *credentials);
      auto response = co_await credentials->transports->standard.send(std::move(outgoing));
      if (!response) co_return tl::unexpected(transport_error(std::move(response.error())));
      // On a second 401, or one that answers a fixed or file token, the response is returned like
      // any other. Callers must check the status themselves, as a result here only means that an
      // answer arrived.
      if (response->status == 401 && credentials->from_exec && attempt == 0) {
        self->m_exec->invalidate();
        continue;
      }
      co_return std::move(*response);
    }
  }

  asio::awaitable<KubeCallResult<Json>> fetch_json(net::HttpRequest request) {
    auto response = co_await exchange(std::move(request));
    if (!response) co_return tl::unexpected(std::move(response.error()));
    co_return decode_json(*response);
  }

  asio::any_io_executor m_executor;
  // Not changed after construction. The exec plugin call reads it without m_mutex, so making it
  // mutable would need locking there.
  ClientConfig m_config;
  ClientOptions m_options;
  net::HttpClientConfig m_http;
  // Shared by the default and the exec transports, so it outlives a change of the plugin's
  // certificate.
  std::shared_ptr<net::ConnectionPool> m_pool;
  std::shared_ptr<const Transports> m_default;
  // Written only in prepare(). Once set, credentials() looks at no other source.
  std::optional<SecretString> m_static_authorization;
  // Set only for AuthKind::exec. The retry paths use it without a null check because from_exec is
  // true only when it exists.
  std::shared_ptr<ExecCredentialCache> m_exec;

  std::mutex m_mutex;  // guards what follows
  std::optional<SecretString> m_file_token;
  Clock::time_point m_file_token_read{};
  std::shared_ptr<const Transports> m_exec_transports;
  std::string m_exec_identity;
};

// Writes the guarded token fields without the lock, which works because create() calls it before
// anyone else holds the client.
KubeCallResult<void> ClientImpl::prepare() {
  switch (m_config.auth) {
    case AuthKind::none: break;
    case AuthKind::basic:
      // Relies on the configuration holding both a user name and a password whenever auth is
      // basic; neither is checked here.
      m_static_authorization = basic_authorization(*m_config.username, m_config.password->expose());
      break;
    case AuthKind::token:
    case AuthKind::token_file:
      // A token file wins over an inline token. The inline one remains as a fallback, so an
      // unreadable file is an error only when there is no such token.
      if (m_config.token_file) {
        auto token = read_token_file(*m_config.token_file);
        if (token) {
          m_file_token = std::move(*token);
          m_file_token_read = Clock::now();
        } else if (!m_config.token) {
          return failure(ClientError::Kind::config, token.error());
        }
      } else {
        m_static_authorization = bearer(m_config.token->expose());
      }
      break;
    // The plugin is not run yet. A broken one shows up with the first request, as a credential
    // error rather than a config error.
    case AuthKind::exec: m_exec = std::make_shared<ExecCredentialCache>(); break;
    case AuthKind::auth_provider: {
      const auto& provider = *m_config.auth_provider;
      if (provider.name != "oidc") {
        return failure(ClientError::Kind::config,
                       "the auth provider '" + provider.name + "' is not supported; use an exec credential plugin");
      }
      auto it = std::find_if(provider.config.begin(), provider.config.end(),
                             [](const auto& kv) { return kv.first == "id-token"; });
      if (it == provider.config.end() || it->second.empty())
        return failure(ClientError::Kind::config, "the oidc auth provider has no id-token");
      // The id-token is used as it stands and never refreshed; once the server rejects it, the 401
      // goes to the caller without a retry.
      m_static_authorization = bearer(it->second);
      break;
    }
  }
  return {};
}

}  // namespace

// Turns the configuration into HTTP settings, failing at the first problem, and only then builds
// the client. The files are read synchronously on the calling thread, and no request is sent.
KubeCallResult<std::shared_ptr<Client>> Client::create(asio::any_io_executor executor, ClientConfig config,
                                                       ClientOptions options) {
  using Kind = ClientError::Kind;
  net::HttpClientConfig http;
  http.origin.scheme = config.server.scheme;
  http.origin.host = config.server.host;
  http.origin.port = config.server.port;
  if (http.origin.scheme != "https" && http.origin.scheme != "http")
    return failure(Kind::config, "the server URL must be http or https");
  if (http.origin.host.empty()) return failure(Kind::config, "the server URL has no host");

  // TLS material: data given inline wins over a file; files are read now.
  net::TlsConfig& tls = http.tls;
  tls.insecure_skip_verify = config.insecure_skip_tls_verify;
  tls.server_name = config.tls_server_name;
  if (config.ca_pem) {
    tls.ca_pem = config.ca_pem;
  } else if (config.ca_file) {
    auto text = read_file(*config.ca_file);
    if (!text)
      return failure(Kind::config,
                     "failed to read the certificate authority file '" + *config.ca_file + "': " + text.error());
    tls.ca_pem = std::move(*text);
  }
  // A CA text without a single certificate is reported here and not left to the first handshake.
  // With verification switched off the CA does not matter, so its content is not checked.
  if (tls.ca_pem && !tls.insecure_skip_verify && count_certificates(*tls.ca_pem) == 0)
    return failure(Kind::config, "the certificate authority holds no PEM certificate");
  if (config.client_certificate_pem) {
    tls.client_cert_pem = config.client_certificate_pem;
  } else if (config.client_certificate_file) {
    auto text = read_file(*config.client_certificate_file);
    if (!text)
      return failure(Kind::config, "failed to read the client certificate file '" + *config.client_certificate_file +
                                       "': " + text.error());
    tls.client_cert_pem = std::move(*text);
  }
  if (config.client_key_pem) {
    tls.client_key_pem = config.client_key_pem;
  } else if (config.client_key_file) {
    auto text = read_file(*config.client_key_file);
    if (!text)
      return failure(Kind::config,
                     "failed to read the client key file '" + *config.client_key_file + "': " + text.error());
    tls.client_key_pem = SecretString(std::move(*text));
  }
  // Must come before the identity check, which dereferences the key as soon as there is a
  // certificate.
  if (tls.client_cert_pem.has_value() != tls.client_key_pem.has_value())
    return failure(Kind::config, "a client certificate needs both the certificate and its key");
  if (tls.client_cert_pem) {
    if (auto wrong = check_identity(*tls.client_cert_pem, tls.client_key_pem->expose()))
      return failure(Kind::config, *wrong);
  }

  if (config.proxy) {
    auto proxy = proxy_config(*config.proxy, options);
    if (!proxy) return tl::unexpected(std::move(proxy.error()));
    http.proxy = std::move(*proxy);
  }
  http.timeouts.connect = config.connect_timeout;
  http.timeouts.write = config.write_timeout;
  if (config.read_timeout) {
    http.timeouts.read = *config.read_timeout;
  } else {
    // Cleared explicitly, so that no configured time-out means none at all and not whatever
    // default HttpClientConfig may carry.
    http.timeouts.read.reset();
  }
  http.resolver = options.resolver;

  for (const auto& [name, value] : options.extra_headers) {
    // A line break in a name or value would end the header line and let the rest pass as another
    // header; a colon or space in a name would shift where the value starts. An empty value is
    // allowed.
    if (name.empty() || name.find_first_of("\r\n: ") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos)
      return failure(Kind::config, "invalid extra header");
  }

  // config and options are moved away here, so everything that reads them has to stand above.
  // make_shared also sets up the ownership that shared_from_this() needs.
  auto client =
      std::make_shared<ClientImpl>(std::move(executor), std::move(config), std::move(options), std::move(http));
  // On failure the half-prepared client is dropped here, so callers never get one whose
  // credentials are not set up.
  if (auto ok = client->prepare(); !ok) return tl::unexpected(std::move(ok.error()));
  return std::shared_ptr<Client>(std::move(client));
}

}  // namespace quelmar::kube
