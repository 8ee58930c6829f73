/*
 * Runs a proxy on the local machine that accepts authenticated CONNECT requests for one API server
 * and repeats them to an upstream HTTP proxy with configured headers added. Starting it validates
 * headers and URLs, binds the loopback listeners and spawns an accept loop for each. A connection
 * then passes in fixed order through reading the head, checking the local credential, matching the
 * target, connecting upstream, relaying the answer and pumping bytes both ways. Connections share
 * a read-only config, a connection budget, a stop token and a last-error slot.
 * HttpHeaderProxyState holds the current proxy, and its mutex serialises start, stop and error
 * lookup.
 */
#include "proxies/http_header_proxy.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "app/dispatcher.hpp"
#include "app/message_helpers.hpp"
#include "base/digest.hpp"
#include "base/utf8.hpp"
#include "log/log.hpp"
#include "net/percent.hpp"
#include "proxies/relay_listener.hpp"
#include "runtime/asio.hpp"
#include "runtime/notify.hpp"
#include "runtime/race.hpp"
#include "runtime/task_count.hpp"

namespace quelmar::http_header_proxy {
namespace {

// The punctuation allowed in a header name besides letters and digits. The error text in
// validate_header spells out the same characters, so the two must change together.
constexpr std::string_view token_specials = "!#$%&'*+-.^_`|~";
// Field names longer than this are refused as invalid names.
constexpr std::size_t max_header_name_length = 1024;

// Wraps a message as the error side of a result, so parsers can return it directly whatever value
// type they produce.
tl::unexpected<QuelmarError> fail(std::string message) {
  return tl::unexpected(QuelmarError::http_proxy(std::move(message)));
}

// The comparisons are plain ASCII ranges, so the answer does not depend on the locale and any byte
// of 0x80 or above is refused.
bool is_token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
         token_specials.find(c) != std::string_view::npos;
}

// Changes A to Z only and leaves other bytes as they are, so the length stays the same and UTF-8
// sequences are not damaged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The size test comes first, so texts of different length are told apart without making the two
// lower-case copies.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

/// The pieces between runs of Unicode white space.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::optional<std::size_t> start;
  while (i < line.size()) {
    const auto seq = utf8_sequence_at(line, i);
    // A sequence that cannot be decoded has length 0; stepping one byte then keeps the loop
    // moving, and the byte counts as part of a word.
    const std::size_t len = seq.length == 0 ? 1 : seq.length;
    const bool blank = seq.length != 0 && is_unicode_white_space(seq.code_point);
    if (blank && start) {
      out.push_back(line.substr(*start, i - *start));
      start.reset();
    } else if (!blank && !start) {
      start = i;
    }
    i += len;
  }
  // A word that runs to the end of the line has no blank after it to close it, so it is added
  // here.
  if (start) out.push_back(line.substr(*start));
  return out;
}

/// Decimal with one optional leading '+'.
std::optional<unsigned long> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Nine digits make at most 999999999, which fits even a 32-bit unsigned long, so the conversion
  // cannot overflow. Leading zeros count towards the nine.
  if (text.empty() || text.size() > 9) return std::nullopt;
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A letter must come first, then letters, digits, '+', '-' or '.'. The casts matter because the
// character functions are undefined for negative char values.
bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

/// An absolute URI split into scheme and authority (RFC 3986). The authority is nothing
/// when the URI has no "//".
struct UriSplit {
  std::string_view scheme;
  std::optional<std::string_view> authority;
};

// no_scheme is kept apart from invalid so that parse_upstream can tell the user which form of URL
// it expects.
enum class UriFailure { invalid, no_scheme };

tl::expected<UriSplit, UriFailure> split_uri(std::string_view uri) {
  for (const char c : uri) {
    const auto u = static_cast<unsigned char>(c);
    // Refusing spaces and control bytes before any cutting means that no line break can travel on
    // inside a host or the user-info.
    if (u <= 0x20 || u == 0x7F) return tl::unexpected(UriFailure::invalid);
  }
  // Without "://" the text is read as a bare authority ("proxy:3128"): no scheme.
  const auto colon = uri.find("://");
  if (colon == std::string_view::npos) return tl::unexpected(UriFailure::no_scheme);
  if (!valid_scheme(uri.substr(0, colon))) return tl::unexpected(UriFailure::invalid);
  UriSplit out{uri.substr(0, colon), std::nullopt};
  auto rest = uri.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // With no '/', '?' or '#' the search returns npos, and the authority is then the whole rest of
    // the text.
    out.authority = rest.substr(0, rest.find_first_of("/?#"));
  }
  return out;
}

// Views into the text given to split_authority. The user-info is still percent-encoded, and an
// absent port leaves the choice of default to the caller, who knows the scheme.
struct Authority {
  std::optional<std::string_view> userinfo;
  std::string_view host;  // brackets kept
  std::optional<std::uint16_t> port;
};

/// Nothing when the host or port cannot be read. The user-info ends at the last '@'.
std::optional<Authority> split_authority(std::string_view authority) {
  Authority out;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    out.userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  std::string_view port_text;
  bool has_port = false;
  // Inside brackets the colons belong to the IPv6 address, so the port is looked for only after
  // the closing bracket, and anything there must begin with ':'.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = authority.substr(0, close + 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    // Without a colon the position is npos, and the host is then the whole text.
    out.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
    if (out.host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  }
  // A colon with nothing after it, as in "proxy:", is accepted and leaves the port unset, so the
  // caller's default applies.
  if (has_port && !port_text.empty()) {
    // parse_decimal would take a leading '+', so the digits are checked first: "proxy:+80" is
    // refused here.
    if (!std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    const auto value = parse_decimal(port_text);
    if (!value || *value > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(*value);
  }
  return out;
}

// Decodes one half of the user-info. Text with malformed percent escapes is kept as written
// instead of failing the whole URL, and decoded bytes that are not valid UTF-8 go through
// lossy_utf8.
SecretString decode_userinfo_part(std::string_view part) {
  auto decoded = net::percent_decode(part);
  if (!decoded) return SecretString::copy_of(part);
  SecretString out(valid_utf8(*decoded) ? std::move(*decoded) : lossy_utf8(*decoded));
  // Moving out of a short string can leave its characters in the string's own storage, and the
  // lossy branch does not move it at all, so the whole capacity is wiped.
  if (decoded->capacity() > 0) OPENSSL_cleanse(decoded->data(), decoded->capacity());
  return out;
}

}  // namespace

// Makes text from a client or proxy fit for one line of a message: line breaks, control bytes and
// non-ASCII characters each become '?', and code points after the first 200 are dropped. Trimming
// comes last, so blanks exposed by the cut go too.
std::string sanitize_for_message(std::string_view text) {
  std::string out;
  std::size_t count = 0;
  for_each_code_point(text, [&](std::uint32_t cp) {
    if (count++ >= 200) return;
    out += (cp >= 0x20 && cp <= 0x7E) ? static_cast<char>(cp) : '?';
  });
  return std::string(trim_unicode_whitespace(out));
}

// Turns user input into the form that is sent. The name is trimmed and stored twice, as typed and
// in lower case: " X-Team " gives "X-Team" and "x-team". The value is kept exactly as given, and
// errors name the header but never quote its value.
Result<InjectedHeader> validate_header(std::string_view name, std::string_view value) {
  const auto trimmed = trim_unicode_whitespace(name);
  if (trimmed.empty() || trimmed.size() > max_header_name_length ||
      !std::all_of(trimmed.begin(), trimmed.end(), is_token_char)) {
    return fail("Invalid proxy header name '" + sanitize_for_message(trimmed) +
                "'. Header names may contain only letters, digits and ! # $ % & ' * + - . ^ _ ` | ~");
  }
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    // A line break in a value would end the header and start another one in the CONNECT request.
    // Tab is the one control character let through, and bytes from 0x80 up pass as well.
    if ((u < 0x20 && u != 0x09) || u == 0x7F) {
      return fail("Invalid value for proxy header '" + std::string(trimmed) +
                  "'. Header values may not contain newlines, carriage returns or other control characters.");
    }
  }
  return InjectedHeader{std::string(trimmed), SecretString::copy_of(value), ascii_lower(trimmed)};
}

// Stops at the first header that fails and returns that error. An empty list is valid.
Result<void> validate_headers(std::span<const ProxyHeaderInput> headers) {
  for (const auto& header : headers) {
    // The copy is only a check; its value is wiped when it goes out of scope.
    auto checked = validate_header(header.name, header.value.expose());
    if (!checked) return tl::unexpected(std::move(checked.error()));
  }
  return {};
}

Result<UpstreamEndpoint> parse_upstream(std::string_view url) {
  // Error messages quote this form instead of the raw URL, which may hold a user name and
  // password.
  const std::string shown = utils::proxy_endpoint_for_log(url);
  const auto split = split_uri(url);
  if (!split) {
    if (split.error() == UriFailure::no_scheme) {
      return fail("Proxy URL '" + shown + "' has no scheme. Expected http://host:port");
    }
    return fail("Invalid proxy URL '" + shown + "'");
  }
  if (!iequals(split->scheme, "http")) {
    const std::string scheme = iequals(split->scheme, "https") ? std::string("https") : std::string(split->scheme);
    return fail("Custom CONNECT headers need an http:// proxy-url, but this cluster's proxy-url uses '" + scheme +
                "://'.");
  }
  if (!split->authority || split->authority->empty()) return fail("Proxy URL '" + shown + "' has no host");
  const auto authority = split_authority(*split->authority);
  if (!authority) return fail("Invalid proxy URL '" + shown + "'");
  // "[]" gets through the bracket parsing as a non-empty host, yet it holds no address, so it is
  // refused by name.
  if (authority->host.empty() || authority->host == "[]") return fail("Proxy URL '" + shown + "' has an empty host");

  UpstreamEndpoint out{std::string(authority->host), authority->port.value_or(80), std::nullopt};
  if (authority->userinfo) {
    const auto info = *authority->userinfo;
    // The first colon separates user from password, so later colons stay in the password.
    // Splitting before decoding also means that an escaped colon in the password, as in
    // "user:pa%3Ass", decodes to "pa:ss" without shifting the split.
    const auto colon = info.find(':');
    const SecretString user = decode_userinfo_part(info.substr(0, colon));
    // User-info without a colon means an empty password: "user" is joined below as "user:".
    const SecretString password =
        colon == std::string_view::npos ? SecretString() : decode_userinfo_part(info.substr(colon + 1));
    SecretString joined;
    {
      std::string plain;
      // The exact size is reserved before anything is appended, so the string does not grow and
      // leave a partial copy of the password in freed memory.
      plain.reserve(user.size() + 1 + password.size());
      plain.append(user.expose()).append(":").append(password.expose());
      joined = SecretString(std::move(plain));
    }
    std::string value;
    {
      std::string encoded = digest::base64_encode(joined.expose());
      joined.wipe();
      // The 6 is the length of "Basic " with its space. For "u:p" the encoded text is "dTpw",
      // which makes 10 bytes in all.
      value.reserve(6 + encoded.size());
      value.append("Basic ").append(encoded);
      OPENSSL_cleanse(encoded.data(), encoded.capacity());
    }
    out.authorization = SecretString(std::move(value));
  }
  return out;
}

Result<std::string> proxy_origin(std::string_view url) {
  auto upstream = parse_upstream(url);
  if (!upstream) return tl::unexpected(std::move(upstream.error()));
  // The authorization value is wiped with the endpoint.
  return "http://" + ascii_lower(upstream->host) + ":" + std::to_string(upstream->port);
}

// The host and port that clients will be allowed to tunnel to. The host is in lower case with any
// brackets kept, and a missing port becomes 443 for https and 80 for http. Every failure gives the
// same message, which does not quote the URL.
Result<HostPort> api_server_target(std::string_view server_url) {
  constexpr std::string_view message =
      "The cluster's server URL is not a valid http(s) URL, so proxy headers cannot be applied";
  const auto split = split_uri(server_url);
  if (!split || !split->authority) return fail(std::string(message));
  const bool https = iequals(split->scheme, "https");
  if (!https && !iequals(split->scheme, "http")) return fail(std::string(message));
  const auto authority = split_authority(*split->authority);
  if (!authority || authority->host.empty() || authority->host == "[]") return fail(std::string(message));
  return HostPort{ascii_lower(authority->host), authority->port.value_or(https ? 443 : 80)};
}

// Returns a copy without the CRLF. The UTF-8 check comes before anything splits the line into
// words or shows it in a message.
Result<std::string> first_line(std::string_view head) {
  const auto end = head.find("\r\n");
  if (end == std::string_view::npos) return fail("Malformed HTTP head: no CRLF");
  const auto line = head.substr(0, end);
  if (!valid_utf8(line)) return fail("Malformed HTTP head: not valid UTF-8");
  return std::string(line);
}

// The first word as the client wrote it, or empty for a blank line. It is raw input, so callers
// clean it before showing it.
std::string method_of(std::string_view line) {
  const auto w = words(line);
  return w.empty() ? std::string() : std::string(w.front());
}

// Has three outcomes: an error for a malformed line, success holding nothing for a method other
// than CONNECT, and success holding the target. "connect api:6443 HTTP/1.1" yields "api:6443".
// handle_connection answers the first with 400 and the second with 501.
Result<std::optional<std::string>> parse_connect_target(std::string_view line) {
  const auto w = words(line);
  if (w.empty()) return fail("Empty request line");
  if (!iequals(w[0], "CONNECT")) return std::optional<std::string>();
  if (w.size() < 2) return fail("Malformed CONNECT target: missing host:port");
  const auto target = w[1];
  for (const char c : target) {
    const auto u = static_cast<unsigned char>(c);
    // Only visible ASCII may appear in a target, which rules out control bytes and look-alike
    // letters before the text is compared or forwarded.
    if (u < 0x21 || u > 0x7E) return fail("Malformed CONNECT target: contains non-graphic characters");
  }
  if (auto split = split_connect_target(target); !split) {
    return fail("Malformed CONNECT target: " + split.error().message());
  }
  return std::optional<std::string>(std::string(target));
}

// The port is mandatory here, unlike in split_authority, and must be 1 to 65535. "[::1]:6443"
// gives host "[::1]" and port 6443. A sign or leading zeros are accepted, which is why the caller
// rebuilds the target from the parsed number.
Result<HostPort> split_connect_target(std::string_view target) {
  std::string_view host;
  std::string_view port_text;
  if (target.starts_with('[')) {
    const auto close = target.find(']');
    if (close == std::string_view::npos) return fail("unterminated IPv6 literal");
    // Testing the length first keeps the index in range, and it also makes the substr at close + 2
    // valid when nothing follows the colon.
    if (close + 1 >= target.size() || target[close + 1] != ':') return fail("missing port");
    host = target.substr(0, close + 1);
    port_text = target.substr(close + 2);
  } else {
    const auto colon = target.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port");
    host = target.substr(0, colon);
    port_text = target.substr(colon + 1);
  }
  if (host.empty() || host == "[]") return fail("empty host");
  const auto port = parse_decimal(port_text);
  if (!port || *port < 1 || *port > 65535) return fail("port is not a number in 1-65535");
  return HostPort{std::string(host), static_cast<std::uint16_t>(*port)};
}

// Scans the head line by line for Proxy-Authorization and compares its value with the expected
// one. The header name ignores letter case, while the value must match byte for byte. A missing
// header fails.
bool has_valid_local_authorization(std::string_view head, std::string_view expected) {
  constexpr std::string_view credential_name = "proxy-authorization";
  std::optional<std::string_view> presented;
  bool first = true;
  while (!head.empty()) {
    const auto lf = head.find('\n');
    auto line = head.substr(0, lf);
    head = lf == std::string_view::npos ? std::string_view() : head.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The request line is not a header and is skipped, so a colon inside it cannot be read as one.
    if (first) {
      first = false;
      continue;
    }
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !iequals(line.substr(0, colon), credential_name)) continue;
    // A second credential header is refused even if one of the two is right, so the result never
    // depends on which copy is taken.
    if (presented) return false;
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    presented = value;
  }
  if (!presented) return false;
  // The time depends on the lengths only, never on the bytes.
  const std::size_t common = std::min(presented->size(), expected.size());
  // Only the shared length is compared, which keeps the read inside both buffers. A correct prefix
  // alone still fails, because the lengths must be equal too.
  const int differs = CRYPTO_memcmp(presented->data(), expected.data(), common);
  // The single '&' evaluates both sides, where '&&' would skip the second once the first had
  // failed.
  return (differs == 0) & (presented->size() == expected.size());
}

// Writes the whole CONNECT request into one wiped-on-release string. A Proxy-Authorization among
// the configured headers wins over the one from the proxy-url, so the upstream does not receive
// both. Names and values are inserted as they stand and must already have passed validate_header.
SecretString build_connect_request(std::string_view target, const std::optional<SecretString>& upstream_authorization,
                                   std::span<const InjectedHeader> headers) {
  const bool configured_authorization = std::any_of(
      headers.begin(), headers.end(), [](const InjectedHeader& h) { return h.header_name == "proxy-authorization"; });
  const bool url_authorization = upstream_authorization && !configured_authorization;
  // Sized up front so that the secret bytes are never left behind by a reallocation.
  std::size_t size = 8 + target.size() + 11 + 6 + target.size() + 2 + 2;
  // "Proxy-Authorization: " is 21 characters, and the last 2 are the CRLF.
  if (url_authorization) size += 21 + upstream_authorization->size() + 2;
  for (const auto& h : headers) size += h.name.size() + 2 + h.value.size() + 2;
  std::string out;
  out.reserve(size);
  out.append("CONNECT ").append(target).append(" HTTP/1.1\r\n");
  out.append("Host: ").append(target).append("\r\n");
  if (url_authorization) out.append("Proxy-Authorization: ").append(upstream_authorization->expose()).append("\r\n");
  for (const auto& h : headers) out.append(h.name).append(": ").append(h.value.expose()).append("\r\n");
  out.append("\r\n");
  return SecretString(std::move(out));
}

// Takes the second word as the status, so "HTTP/1.1 200 Connection established" succeeds. Any
// status from 200 to 299 counts, and a line with fewer than two words or a non-numeric status does
// not.
bool is_success_status(std::string_view status_line) {
  const auto w = words(status_line);
  if (w.size() < 2) return false;
  const auto status = parse_decimal(w[1]);
  return status && *status <= 65535 && *status >= 200 && *status <= 299;
}

// Both the target and the status line come from a peer, so both are cleaned before they enter the
// message. A 407 adds a hint about where the headers are configured.
std::string describe_connect_failure(std::string_view host, std::uint16_t port, std::string_view target,
                                     std::string_view status_line) {
  std::string message = "Proxy " + std::string(host) + ":" + std::to_string(port) + " rejected CONNECT to " +
                        sanitize_for_message(target) + ": " + sanitize_for_message(status_line);
  if (status_line.find(" 407") != std::string_view::npos) {
    message +=
        ". The proxy requires authentication - check the proxy headers configured for this context (Settings -> "
        "Kubeconfig -> context -> HTTP/HTTPS Proxy).";
  }
  return message;
}

// ---- The forwarder ----

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view ipv4_label = "proxy-header forwarder";
constexpr std::string_view ipv6_label = "proxy-header forwarder (IPv6 loopback)";
// The size of one read in read_head, and also the extra room its buffer reserves beyond the limit.
constexpr std::size_t read_chunk = 1024;
// Each read is written on as one chunk. A tunnel starts with a small buffer (API calls) and
// takes a large one once a read fills it (a bulk stream) for the rest of its life: an upstream
// proxy that wakes up per read (tinyproxy reads 2 KiB at a time) carried a fifth of what it
// carries alone behind 8 KiB chunks, about three quarters behind 64 KiB chunks or a kernel
// splice, and as much as alone behind 1 MiB reads.
constexpr std::size_t tunnel_small_buffer = 16 * 1024;
constexpr std::size_t tunnel_bulk_buffer = 1024 * 1024;

// Clears the whole capacity and not just the current length, because a string that has shrunk can
// still hold old bytes past its end.
void wipe(std::string& bytes) noexcept {
  if (bytes.capacity() > 0) OPENSSL_cleanse(bytes.data(), bytes.capacity());
  bytes.clear();
}

// Half-closes the stream: the peer sees the end of our data but can still send. The error is
// dropped because the socket may already be disconnected, and then there is nothing left to close.
void shutdown_send(tcp::socket& stream) {
  boost::system::error_code ignored;
  stream.shutdown(tcp::socket::shutdown_send, ignored);
}

// Returns once all bytes are written or an error occurs. Empty input succeeds at once, so callers
// can pass leftover bytes without testing them. The bytes are not copied and must stay alive until
// this completes.
asio::awaitable<boost::system::error_code> write_all(tcp::socket& stream, std::string_view bytes) {
  if (bytes.empty()) co_return boost::system::error_code{};
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), runtime::use_nothrow);
  co_return ec;
}

// Resolves the proxy host and tries the resulting endpoints in turn until one accepts. It has no
// time limit of its own; handle_connection wraps it in one. The config is held by reference and
// must outlive the wait.
asio::awaitable<Result<tcp::socket>> connect_upstream(const HttpConnectProxyConfig& config) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  std::string host = config.upstream_host;
  // The stored host keeps IPv6 brackets for display, but the resolver needs the bare address:
  // "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto [resolve_ec, endpoints] =
      co_await resolver.async_resolve(host, std::to_string(config.upstream_port), runtime::use_nothrow);
  if (resolve_ec) co_return fail(QuelmarError::http_proxy(resolve_ec.message()));
  tcp::socket socket(executor);
  auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, runtime::use_nothrow);
  if (connect_ec) co_return fail(QuelmarError::http_proxy(connect_ec.message()));
  co_return std::move(socket);
}

/// How a tunnel ends: the first failure of either direction ends both; once one direction
/// has ended, the other's reads are bounded by the idle limit.
struct TunnelEnd {
  // Set once and then kept, so the reported error is the cause and not the follow-up error that
  // the shutdown provokes in the other direction.
  std::optional<QuelmarError> failure;
  // Set by the first pump to reach its end of stream. The other pump reads it at the top of its
  // loop and switches to timed reads.
  bool half_closed = false;
  std::chrono::seconds half_closed_idle{};
};

// Shuts sending and receiving on both sockets, which completes pending reads in either direction.
// The sockets stay open until their owner releases them.
void shutdown_both(tcp::socket& a, tcp::socket& b) {
  boost::system::error_code ignored;
  a.shutdown(tcp::socket::shutdown_both, ignored);
  b.shutdown(tcp::socket::shutdown_both, ignored);
}

/// One direction of a tunnel. Its end of stream is passed on as a half-close, so the other
/// direction goes on (a client that has sent all it will still gets the whole answer). A
/// failure ends the whole tunnel; nothing past the budget is sent on: a read that goes over it
/// ends the tunnel before its bytes are written.
asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to, std::uint64_t sent, std::uint64_t budget,
                           std::string_view from_name, std::string_view to_name, std::string_view direction,
                           TunnelEnd& end) {
  const auto failed = [&](std::string text) {
    if (!end.failure) end.failure = QuelmarError::http_proxy(std::move(text));
    // Wakes the other direction: its read sees the end of the stream.
    shutdown_both(from, to);
  };
  std::vector<char> buffer(tunnel_small_buffer);
  for (;;) {
    boost::system::error_code read_ec;
    std::size_t n = 0;
    // After the other direction has ended, a peer that stays silent could hold the connection open
    // for ever, so each read from here on has a time limit. The limit starts anew with every read,
    // so a slow but active answer is not cut off.
    if (end.half_closed) {
      auto reading = from.async_read_some(asio::buffer(buffer), runtime::use_nothrow);
      std::optional<runtime::Raced<std::tuple<boost::system::error_code, std::size_t>>> read;
      try {
        read = co_await runtime::with_timeout(std::move(reading), end.half_closed_idle);
      } catch (const boost::system::system_error&) {
        co_return;  // the whole tunnel was cancelled
      }
      // An idle timeout is a normal end, so no failure is recorded.
      if (!*read) {
        shutdown_both(from, to);  // the other side is gone and this one went quiet
        co_return;
      }
      std::tie(read_ec, n) = **read;
    } else {
      std::tie(read_ec, n) = co_await from.async_read_some(asio::buffer(buffer), runtime::use_nothrow);
      // Woken by the other direction's end: read again under the idle limit.
      const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
      if (read_ec == asio::error::operation_aborted && end.half_closed && cancelled == asio::cancellation_type::none) {
        continue;
      }
    }
    if (read_ec == asio::error::eof || (!read_ec && n == 0)) {
      shutdown_send(to);
      // Only the first direction to finish needs to wake the other. When the second one ends, the
      // flag is already set and nobody is left to wake.
      if (!end.half_closed) {
        end.half_closed = true;
        boost::system::error_code ignored;
        to.cancel(ignored);  // the other direction's pending read, to go on under the limit
      }
      co_return;
    }
    if (read_ec) co_return failed("Failed to read tunnel " + std::string(from_name) + ": " + read_ec.message());
    // Stops at the maximum instead of wrapping round, because a wrapped sum would look small and
    // pass the budget test.
    sent = n > UINT64_MAX - sent ? UINT64_MAX : sent + n;
    // Reaching the budget exactly is allowed. With a budget of 1000 and 990 sent, a read of 10
    // goes through, while a read of 20 ends the tunnel with none of the 20 written.
    if (sent > budget) co_return failed("CONNECT tunnel " + std::string(direction) + " byte budget exceeded");
    if (auto ec = co_await write_all(to, std::string_view(buffer.data(), n)); ec) {
      co_return failed("Failed to write tunnel " + std::string(to_name) + ": " + ec.message());
    }
    // A completely filled buffer suggests more data is waiting. Growing comes after the write,
    // since resizing would invalidate the view being written, and the second test makes it happen
    // only once.
    if (n == buffer.size() && buffer.size() < tunnel_bulk_buffer) buffer.resize(tunnel_bulk_buffer);
  }
}

bool same_host(std::string_view a, std::string_view b) {
  return iequals(a, b);
}

}  // namespace

// A request head carries the local credential, so both parts are wiped on every path out of a
// connection, early returns included.
Head::~Head() {
  wipe(head);
  wipe(rest);
}

// Reads up to the blank line that ends an HTTP head and splits there: head includes the blank
// line, rest holds whatever arrived after it. The caller must forward rest, since those bytes are
// gone from the socket. There is no time limit here, so callers add one.
asio::awaitable<Result<Head>> read_head(tcp::socket& stream, std::size_t limit) {
  Head out;
  std::string buffer;
  // Reserved once for the largest head it may hold, so that no reallocation leaves a copy
  // of a credential behind.
  buffer.reserve(limit + read_chunk);
  std::array<char, read_chunk> chunk{};
  for (;;) {
    // The search comes before the size check, so a head that is completed by the last read is
    // accepted even if the buffer has just passed the limit.
    if (buffer.size() >= 4) {
      if (const auto end = buffer.find("\r\n\r\n"); end != std::string::npos) {
        out.head.reserve(end + 4);
        out.head.append(buffer, 0, end + 4);
        out.rest.reserve(buffer.size() - end - 4);
        out.rest.append(buffer, end + 4);
        wipe(buffer);
        co_return std::move(out);
      }
    }
    if (buffer.size() >= limit) {
      wipe(buffer);
      co_return fail(QuelmarError::http_proxy("HTTP head exceeded the maximum size before its terminating blank line"));
    }
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), runtime::use_nothrow);
    if (ec == asio::error::eof || (!ec && n == 0)) {
      wipe(buffer);
      co_return fail(QuelmarError::http_proxy("Connection closed before the end of the HTTP head"));
    }
    if (ec) {
      wipe(buffer);
      co_return fail(QuelmarError::http_proxy("Failed to read HTTP head: " + ec.message()));
    }
    buffer.append(chunk.data(), n);
    // The chunk is reused for each read and lives in the coroutine's frame, so the received bytes
    // are cleared as soon as they are copied.
    OPENSSL_cleanse(chunk.data(), n);
  }
}

// Sends a short plain-text answer and then half-closes, so the client sees the end of the reply.
// The socket itself closes when its owner lets go of it.
asio::awaitable<void> respond_and_close(tcp::socket& stream, std::string_view status, std::string_view body) {
  std::string reply = "HTTP/1.1 " + std::string(status) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + std::string(body);
  co_await write_all(stream, reply);
  shutdown_send(stream);
}

// A fixed reply, so its Content-Length is written by hand: the body is 29 characters plus CRLF,
// which makes 31. Changing the body means changing that number.
asio::awaitable<void> reject_unauthorized(tcp::socket& stream) {
  constexpr std::string_view reply =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"Quelmar local proxy\"\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 31\r\nConnection: close\r\n\r\n"
      "Proxy authentication required\r\n";
  co_await write_all(stream, reply);
  shutdown_send(stream);
}

// Runs both directions and waits until both are done. The budget applies to each direction
// separately: with a budget of 100 and 30 bytes already sent upstream, the client may send 70
// more, whatever comes back. Reaching an idle timeout counts as success.
asio::awaitable<Result<void>> relay_tunnel_with_budget(tcp::socket& client, tcp::socket& upstream,
                                                       std::uint64_t sent_to_upstream, std::uint64_t sent_to_client,
                                                       std::uint64_t budget, std::chrono::seconds half_closed_idle) {
  // The tunnel lasts until both directions have ended, or until the first failure.
  TunnelEnd end;
  end.half_closed_idle = half_closed_idle;
  // Both pumps refer to end and to the sockets, so this coroutine must not return before both have
  // finished.
  auto up = pump(client, upstream, sent_to_upstream, budget, "client", "upstream", "client-to-upstream", end);
  auto down = pump(upstream, client, sent_to_client, budget, "upstream", "client", "upstream-to-client", end);
  co_await runtime::both_of(std::move(up), std::move(down));
  if (end.failure) co_return fail(std::move(*end.failure));
  co_return Result<void>{};
}

// Takes one client from its first byte to the end of its tunnel. Each check must pass before the
// next step, and the upstream is not contacted until the credential and target have been accepted.
// The error returned is for the log; the client gets a shorter text that leaves out the proxy's
// address.
asio::awaitable<Result<void>> handle_connection(tcp::socket client,
                                                std::shared_ptr<const HttpConnectProxyConfig> config,
                                                std::shared_ptr<LastErrorSlot> last_error,
                                                proxy_security::PendingConnection pending) {
  // The reference stays valid across every suspension because the shared pointer is a parameter
  // and lives in the coroutine's frame.
  const auto& c = *config;
  const auto http_fail = [](std::string text) { return fail(QuelmarError::http_proxy(std::move(text))); };

  auto reading = read_head(client, client_head_limit);
  // The result has two layers: the outer one says whether the wait was interrupted, the inner one
  // whether reading the head worked. Both must be tested before the head is used.
  auto read = co_await relay_listener::until_authenticated(std::move(reading), pending, c.timeouts.client_head);
  if (!read && read.error() == runtime::Interruption::stopped) {
    co_return http_fail("Client proxy handshake gave way to newer connections");
  }
  if (!read) {
    co_return http_fail("Client proxy handshake timed out after " + std::to_string(c.timeouts.client_head.count()) +
                        "s");
  }
  if (!*read) co_return fail(std::move(read->error()));
  Head request = std::move(**read);

  // The credential is checked before the request line is even parsed, so a client without it
  // learns nothing but the 407.
  if (!has_valid_local_authorization(request.head, c.credential->basic_authorization().expose())) {
    co_await reject_unauthorized(client);
    co_return http_fail("Rejected unauthenticated local proxy connection");
  }
  // Held until the connection ends.
  const auto permit = pending.authenticated();
  // serve_connection recognises this case by comparing the message text, so the constant must be
  // passed on unchanged.
  if (!permit) co_return http_fail(std::string(proxy_security::budget_exhausted_text));
  auto line = first_line(request.head);
  if (!line) co_return fail(std::move(line.error()));
  auto parsed = parse_connect_target(*line);
  if (!parsed) {
    co_await respond_and_close(client, "400 Bad Request", "Malformed CONNECT request\r\n");
    co_return fail(std::move(parsed.error()));
  }
  if (!*parsed) {
    const std::string method = sanitize_for_message(method_of(*line));
    co_await respond_and_close(client, "501 Not Implemented",
                               "Quelmar's proxy-header forwarder only supports HTTP CONNECT (https:// API servers). "
                               "Received: " +
                                   method + "\r\n");
    co_return http_fail("Rejected a non-CONNECT request on the proxy-header listener: '" + method + "'");
  }
  const std::string target = std::move(**parsed);
  const std::string shown_target = sanitize_for_message(target);
  const auto pinned = split_connect_target(target);
  // Host names compare without regard to letter case, and brackets are part of both sides, so
  // "[::1]" matches "[::1]". Any other host or port gets a 403, which keeps the forwarder from
  // serving as a general proxy.
  if (!pinned || !same_host(pinned->host, c.api_host) || pinned->port != c.api_port) {
    co_await respond_and_close(client, "403 Forbidden",
                               "Quelmar's proxy-header forwarder only tunnels to this context's API server\r\n");
    co_return http_fail("Rejected a CONNECT to " + shown_target + " that is not this context's API server");
  }
  // The upstream is asked for the port as a plain number: a sign or leading zeros, which the
  // check above reads as decimal, could mean another port to a proxy that reads them otherwise.
  const std::string forwarded = pinned->host + ":" + std::to_string(pinned->port);

  // The proxy as host:port from the parsed proxy-url: never its user-info.
  const std::string proxy = c.upstream_host + ":" + std::to_string(c.upstream_port);
  auto connecting = connect_upstream(c);
  auto connected = co_await runtime::with_timeout(std::move(connecting), c.timeouts.upstream_connect);
  if (!connected) {
    co_await respond_and_close(client, "504 Gateway Timeout", "Proxy did not answer\r\n");
    co_return http_fail("Timed out connecting to proxy " + proxy);
  }
  if (!*connected) {
    co_await respond_and_close(client, "502 Bad Gateway", "Cannot reach the proxy\r\n");
    co_return http_fail("Failed to connect to proxy " + proxy + ": " + connected->error().message());
  }
  tcp::socket upstream = std::move(**connected);

  {
    SecretString connect = build_connect_request(forwarded, c.upstream_authorization, c.headers);
    const auto ec = co_await write_all(upstream, connect.expose());
    // The request holds the upstream credentials, so it is wiped right after the write and before
    // the result is looked at, which covers the failure path as well.
    connect.wipe();
    if (ec) co_return http_fail("Failed to send CONNECT upstream: " + ec.message());
  }

  // Bytes the proxy sends right behind its answer are collected in rest and delivered to the
  // client further down.
  auto answering = read_head(upstream, upstream_head_limit);
  auto answered = co_await runtime::with_timeout(std::move(answering), c.timeouts.upstream_head);
  if (!answered) {
    std::string text = "Proxy " + proxy + " accepted the connection but sent no CONNECT response for " + shown_target +
                       " within " + std::to_string(c.timeouts.upstream_head.count()) +
                       "s. It is most likely unable to resolve or reach " + shown_target + ".";
    // The text is stored before the client is answered, so an error lookup made after the client
    // sees the failure can already find the reason.
    last_error->set(text);
    log::warn(log_target, "Upstream proxy did not answer the CONNECT");
    co_await respond_and_close(client, "504 Gateway Timeout", "Proxy did not answer\r\n");
    co_return http_fail(std::move(text));
  }
  if (!*answered) {
    std::string text = "Proxy " + proxy + " sent a CONNECT response for " + shown_target +
                       " that could not be read: " + answered->error().message();
    last_error->set(text);
    log::warn(log_target, "Could not read the upstream CONNECT response");
    co_await respond_and_close(client, "502 Bad Gateway", "Bad response from the proxy\r\n");
    co_return http_fail(std::move(text));
  }
  Head reply = std::move(**answered);
  // The proxy's answer is passed on unchanged before its status is judged, so on a refusal the
  // client sees the proxy's own status and headers.
  if (auto ec = co_await write_all(client, reply.head); ec) {
    co_return http_fail("Failed to relay the CONNECT response: " + ec.message());
  }
  auto status = first_line(reply.head);
  if (!status) co_return fail(std::move(status.error()));
  if (!is_success_status(*status)) {
    std::string text = describe_connect_failure(c.upstream_host, c.upstream_port, target, *status);
    last_error->set(text);
    log::warn(log_target, "Upstream proxy rejected CONNECT");
    co_return http_fail(std::move(text));
  }
  // A tunnel that opens clears the error left by an earlier attempt, so the lookup reflects the
  // latest outcome.
  last_error->set(std::nullopt);

  // Bytes that arrived together with the two heads go out before the pumps start; sending them
  // later would put the streams out of order.
  co_await write_all(upstream, request.rest);
  co_await write_all(client, reply.rest);
  // The sizes are taken before the wipes below, because wiping also empties the strings and the
  // budget would then start from zero.
  const auto sent_up = request.rest.size();
  const auto sent_down = reply.rest.size();
  wipe(request.head);
  wipe(request.rest);
  wipe(reply.rest);
  auto tunnel = co_await relay_tunnel_with_budget(client, upstream, sent_up, sent_down, c.tunnel_budget,
                                                  c.timeouts.half_closed_idle);
  // Once the tunnel has opened, its failure is logged here and the connection still returns
  // success, so serve_connection does not log it a second time.
  if (!tunnel) log::warn(log_target, "CONNECT tunnel error");
  co_return Result<void>{};
}

// Counts the accept loops that are still running, so that stop can wait for them.
struct HttpConnectProxy::Loops : runtime::TaskCount {};

namespace {

// What one accept loop hands to its connections. Both listeners get the same config, error slot,
// budget and stop source, so IPv4 and IPv6 clients draw on one connection budget; only the label
// differs.
struct LoopShared {
  std::shared_ptr<const HttpConnectProxyConfig> config;
  std::shared_ptr<LastErrorSlot> last_error;
  std::shared_ptr<proxy_security::ConnectionBudget> budget;
  runtime::StopToken stop;
  std::string label;
};

// Runs one connection until it finishes or the stop token fires, then logs any failure. The
// arguments are taken by value because the coroutine outlives the call that creates it.
asio::awaitable<void> serve_connection(tcp::socket client, tcp::endpoint peer,
                                       proxy_security::PendingConnection pending,
                                       std::shared_ptr<const HttpConnectProxyConfig> config,
                                       std::shared_ptr<LastErrorSlot> last_error, runtime::StopToken stop,
                                       std::string label) {
  auto handling = handle_connection(std::move(client), std::move(config), std::move(last_error), std::move(pending));
  auto handled = co_await runtime::run_until(std::move(handling), std::move(stop));
  // An empty outer result means the connection was stopped from outside, which is as unremarkable
  // as success and is not logged.
  if (!handled || *handled) co_return;
  if (handled->error().message() == proxy_security::budget_exhausted_text) {
    log::debug(log_target, "Rejected {} connection from {}: connection budget exhausted", label,
               peer.address().to_string());
  } else {
    // The reason stays here: it may name what a client sent.
    log::warn(log_target, "{} connection error", label);
  }
}

// Fills in the listener description and hands the accepting over to relay_listener. The callbacks
// capture copies, so they do not depend on this function's locals.
asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, LoopShared shared) {
  const std::string label = shared.label;
  relay_listener::Listener listener{log_target,
                                    label,
                                    shared.budget,
                                    shared.stop,
                                    [label] { log::warn(log_target, "Failed to accept a {} connection", label); },
                                    [shared](tcp::socket socket, const tcp::endpoint& peer,
                                             proxy_security::PendingConnection pending, asio::any_io_executor strand) {
                                      return relay_listener::Served{
                                          serve_connection(std::move(socket), peer, std::move(pending), shared.config,
                                                           shared.last_error, shared.stop, shared.label),
                                          std::move(strand)};
                                    }};
  // The same limit that handle_connection applies to reading the client's head.
  listener.handshake_limit = shared.config->timeouts.client_head;
  co_await relay_listener::accept_loop(std::move(acceptor), std::move(listener));
}

}  // namespace

// Binds to port 0, which lets the system choose a free port; start reads the number back. Names
// are not resolved, so the host must be a literal address.
Result<std::shared_ptr<tcp::acceptor>> bind_primary(const asio::any_io_executor& executor, std::string_view host) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return fail("Invalid local address: " + ec.message());
  // The listener hands out access to the configured upstream credentials, so an address that other
  // machines could reach is refused.
  if (!address.is_loopback()) {
    return fail("Refusing to bind the proxy-header forwarder to non-loopback address " + address.to_string());
  }
  auto acceptor = relay_listener::bind_listener(executor, tcp::endpoint(address, 0), false, ec);
  if (!acceptor) return fail("Failed to bind the proxy-header forwarder: " + ec.message());
  return acceptor;
}

// The IPv4 listener is required and fixes the port. The IPv6 one must use the same number and is
// optional, since the address may be unavailable or its port taken. If an early step fails, the
// half-built proxy is destroyed on return.
asio::awaitable<Result<std::unique_ptr<HttpConnectProxy>>> HttpConnectProxy::start(
    std::shared_ptr<const HttpConnectProxyConfig> config) {
  std::unique_ptr<HttpConnectProxy> proxy(new HttpConnectProxy());
  proxy->m_config = std::move(config);
  const auto executor = co_await asio::this_coro::executor;
  auto v4 = bind_primary(relay_listener::fresh_strand(executor), "127.0.0.1");
  if (!v4) co_return fail(std::move(v4.error()));
  boost::system::error_code ec;
  const auto bound = (*v4)->local_endpoint(ec);
  if (ec) co_return fail("Failed to read the bound port: " + ec.message());
  proxy->m_port = bound.port();
  // Must exist before the first spawn, because every loop takes its stop token from it.
  proxy->m_shutdown.emplace();
  proxy->m_loops = std::make_shared<Loops>();
  log::info(log_target, "Proxy-header forwarder started");
  auto spawn = [&](std::shared_ptr<tcp::acceptor> acceptor, std::string_view label) {
    LoopShared shared{proxy->m_config, proxy->m_last_error, proxy->m_budget, proxy->m_shutdown->token(),
                      std::string(label)};
    // Counted before the loop is launched, so that a stop arriving at once cannot find zero and
    // return while the loop is about to run.
    proxy->m_loops->running.fetch_add(1);
    auto loop = accept_loop(acceptor, std::move(shared));
    auto loops = proxy->m_loops;
    // The completion handler runs however the loop ends, exceptions included, so the count always
    // comes down again. It holds its own pointer to the counter, which may outlive the proxy.
    asio::co_spawn(acceptor->get_executor(), std::move(loop), [loops](std::exception_ptr) { loops->finished(); });
    ++proxy->m_listeners;
  };
  spawn(std::move(*v4), ipv4_label);
  auto v6 = relay_listener::bind_listener(relay_listener::fresh_strand(executor),
                                          tcp::endpoint(asio::ip::address_v6::loopback(), proxy->m_port), false, ec);
  if (v6) {
    spawn(std::move(v6), ipv6_label);
  } else {
    log::debug(log_target, "Could not bind IPv6 loopback for the proxy-header forwarder: {}", ec.message());
  }
  co_return std::move(proxy);
}

// Builds the config from user input and then starts the proxy with it. Both URLs are checked
// before any header is touched. The caller's header list is changed: each value is wiped as soon
// as its checked copy exists.
asio::awaitable<Result<std::unique_ptr<HttpConnectProxy>>> HttpConnectProxy::start(
    std::vector<ProxyHeaderInput>& headers, std::string_view server_url, std::string_view proxy_url) {
  auto api = api_server_target(server_url);
  if (!api) co_return fail(std::move(api.error()));
  auto upstream = parse_upstream(proxy_url);
  if (!upstream) co_return fail(std::move(upstream.error()));
  auto config = std::make_shared<HttpConnectProxyConfig>();
  for (auto& input : headers) {
    auto checked = validate_header(input.name, input.value.expose());
    input.value.wipe();
    if (!checked) co_return fail(std::move(checked.error()));
    config->headers.push_back(std::move(*checked));
  }
  // Each start makes a new credential, so a URL handed out for an earlier proxy does not open this
  // one.
  config->credential = proxy_security::ProxyAccessCredential::generate();
  config->upstream_host = std::move(upstream->host);
  config->upstream_port = upstream->port;
  config->upstream_authorization = std::move(upstream->authorization);
  config->api_host = std::move(api->host);
  config->api_port = api->port;
  // From here on the config is const, so connections can read it concurrently without a lock.
  std::shared_ptr<const HttpConnectProxyConfig> shared = std::move(config);
  co_return co_await start(std::move(shared));
}

std::string forwarder_proxy_url(const HttpConnectProxy& proxy) {
  std::string url = "http://";
  url.append(proxy_security::ProxyAccessCredential::USER_NAME);
  url.append(":");
  url.append(proxy.config()->credential->token().expose());
  url.append("@127.0.0.1:");
  url.append(std::to_string(proxy.port()));
  return url;
}

// Replaces the running forwarder while holding the lock, so two starts cannot overlap. The old one
// is stopped first; if the new one then fails, no forwarder is left running and the state is
// empty.
asio::awaitable<Result<std::string>> start_header_proxy(HttpHeaderProxyState& state,
                                                        std::vector<ProxyHeaderInput> headers, std::string server_url,
                                                        std::string proxy_url) {
  auto guard = co_await state.mutex.lock();
  if (auto old = std::move(state.proxy)) co_await old->stop();
  auto started = co_await HttpConnectProxy::start(headers, server_url, proxy_url);
  if (!started) co_return fail(std::move(started.error()));
  // The URL is built before the proxy is moved into the state, because the pointer it reads from
  // is empty afterwards.
  std::string url = forwarder_proxy_url(**started);
  state.proxy = std::move(*started);
  co_return url;
}

// Only signals the stop, since a destructor cannot wait for a coroutine. The tasks hold shared
// pointers to what they use, so they can finish afterwards; call stop first when the end must be
// awaited.
HttpConnectProxy::~HttpConnectProxy() {
  if (m_shutdown) m_shutdown->request_stop();
}

// Signals all tasks and waits a limited time for the accept loops to end. Both members are emptied
// on the way, so a second call does nothing more and the destructor has nothing left to signal.
asio::awaitable<void> HttpConnectProxy::stop() {
  if (m_shutdown) {
    m_shutdown->request_stop();
    m_shutdown.reset();
  }
  if (auto loops = std::move(m_loops)) {
    auto finishing = loops->all_finished();
    auto finished = co_await runtime::with_timeout(std::move(finishing), listener_stop_limit);
    if (!finished) log::warn(log_target, "Proxy-header forwarder stop timed out waiting for listener tasks");
  }
  m_listeners = 0;
}

// Succeeds even when no forwarder is running. The lock is held until the stop is complete, so a
// start that follows does not overlap with it.
asio::awaitable<Result<void>> stop_header_proxy(HttpHeaderProxyState& state) {
  auto guard = co_await state.mutex.lock();
  if (auto proxy = std::move(state.proxy)) co_await proxy->stop();
  co_return Result<void>{};
}

// Gives nothing both when no forwarder is running and when the latest attempt left no error; the
// caller cannot tell the two apart.
asio::awaitable<std::optional<std::string>> last_error_of(HttpHeaderProxyState& state) {
  auto guard = co_await state.mutex.lock();
  if (!state.proxy) co_return std::nullopt;
  co_return state.proxy->last_error()->get();
}

// The handlers keep a reference to state, so it must outlive the returned commands. The error
// lookup answers null when there is no text to report.
std::vector<dispatcher::CommandDesc> commands(HttpHeaderProxyState& state) {
  return {
      dispatcher::async_command("remove_http_header_proxy",
                                [&state](dispatcher::Invocation) -> asio::awaitable<dispatcher::Answer> {
                                  co_await stop_header_proxy(state);
                                  co_return dispatcher::Answer::null();
                                }),
      dispatcher::async_command("get_http_header_proxy_last_error",
                                [&state](dispatcher::Invocation) -> asio::awaitable<dispatcher::Answer> {
                                  auto text = co_await last_error_of(state);
                                  if (!text) co_return dispatcher::Answer::null();
                                  co_return dispatcher::Answer::value(nlohmann::json(*text));
                                }),
  };
}

}  // namespace quelmar::http_header_proxy
