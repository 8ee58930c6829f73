#include "proxies/http_header_proxy.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "app/utils.hpp"
#include "base/digest.hpp"
#include "base/utf8.hpp"
#include "net/percent.hpp"

namespace quelmar::http_header_proxy {
namespace {

constexpr std::string_view token_specials = "!#$%&'*+-.^_`|~";
// Field names longer than this are refused as invalid names.
constexpr std::size_t max_header_name_length = 1024;

tl::unexpected<QuelmarError> fail(std::string message) {
  return tl::unexpected(QuelmarError::http_proxy(std::move(message)));
}

bool is_token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
         token_specials.find(c) != std::string_view::npos;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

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
  if (start) out.push_back(line.substr(*start));
  return out;
}

/// Decimal with one optional leading '+'.
std::optional<unsigned long> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 9) return std::nullopt;
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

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

enum class UriFailure { invalid, no_scheme };

tl::expected<UriSplit, UriFailure> split_uri(std::string_view uri) {
  for (const char c : uri) {
    const auto u = static_cast<unsigned char>(c);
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
    out.authority = rest.substr(0, rest.find_first_of("/?#"));
  }
  return out;
}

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
    out.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
    if (out.host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  }
  if (has_port && !port_text.empty()) {
    if (!std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    const auto value = parse_decimal(port_text);
    if (!value || *value > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(*value);
  }
  return out;
}

SecretString decode_userinfo_part(std::string_view part) {
  auto decoded = net::percent_decode(part);
  if (!decoded) return SecretString::copy_of(part);
  SecretString out(valid_utf8(*decoded) ? std::move(*decoded) : lossy_utf8(*decoded));
  if (decoded->capacity() > 0) OPENSSL_cleanse(decoded->data(), decoded->capacity());
  return out;
}

}  // namespace

std::string sanitize_for_message(std::string_view text) {
  std::string out;
  std::size_t count = 0;
  for_each_code_point(text, [&](std::uint32_t cp) {
    if (count++ >= 200) return;
    out += (cp >= 0x20 && cp <= 0x7E) ? static_cast<char>(cp) : '?';
  });
  return std::string(trim_unicode_whitespace(out));
}

Result<InjectedHeader> validate_header(std::string_view name, std::string_view value) {
  const auto trimmed = trim_unicode_whitespace(name);
  if (trimmed.empty() || trimmed.size() > max_header_name_length ||
      !std::all_of(trimmed.begin(), trimmed.end(), is_token_char)) {
    return fail("Invalid proxy header name '" + sanitize_for_message(trimmed) +
                "'. Header names may contain only letters, digits and ! # $ % & ' * + - . ^ _ ` | ~");
  }
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != 0x09) || u == 0x7F) {
      return fail("Invalid value for proxy header '" + std::string(trimmed) +
                  "'. Header values may not contain newlines, carriage returns or other control characters.");
    }
  }
  return InjectedHeader{std::string(trimmed), SecretString::copy_of(value), ascii_lower(trimmed)};
}

Result<void> validate_headers(std::span<const kubernetes::proxy::ProxyHeaderInput> headers) {
  for (const auto& header : headers) {
    // The copy is only a check; its value is wiped when it goes out of scope.
    auto checked = validate_header(header.name, header.value.expose());
    if (!checked) return tl::unexpected(std::move(checked.error()));
  }
  return {};
}

Result<UpstreamEndpoint> parse_upstream(std::string_view url) {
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
  if (authority->host.empty() || authority->host == "[]") return fail("Proxy URL '" + shown + "' has an empty host");

  UpstreamEndpoint out{std::string(authority->host), authority->port.value_or(80), std::nullopt};
  if (authority->userinfo) {
    const auto info = *authority->userinfo;
    const auto colon = info.find(':');
    const SecretString user = decode_userinfo_part(info.substr(0, colon));
    const SecretString password =
        colon == std::string_view::npos ? SecretString() : decode_userinfo_part(info.substr(colon + 1));
    SecretString joined;
    {
      std::string plain;
      plain.reserve(user.size() + 1 + password.size());
      plain.append(user.expose()).append(":").append(password.expose());
      joined = SecretString(std::move(plain));
    }
    std::string value;
    {
      std::string encoded = digest::base64_encode(joined.expose());
      joined.wipe();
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

Result<std::string> first_line(std::string_view head) {
  const auto end = head.find("\r\n");
  if (end == std::string_view::npos) return fail("Malformed HTTP head: no CRLF");
  const auto line = head.substr(0, end);
  if (!valid_utf8(line)) return fail("Malformed HTTP head: not valid UTF-8");
  return std::string(line);
}

std::string method_of(std::string_view line) {
  const auto w = words(line);
  return w.empty() ? std::string() : std::string(w.front());
}

Result<std::optional<std::string>> parse_connect_target(std::string_view line) {
  const auto w = words(line);
  if (w.empty()) return fail("Empty request line");
  if (!iequals(w[0], "CONNECT")) return std::optional<std::string>();
  if (w.size() < 2) return fail("Malformed CONNECT target: missing host:port");
  const auto target = w[1];
  for (const char c : target) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7E) return fail("Malformed CONNECT target: contains non-graphic characters");
  }
  if (auto split = split_connect_target(target); !split) {
    return fail("Malformed CONNECT target: " + split.error().message());
  }
  return std::optional<std::string>(std::string(target));
}

Result<HostPort> split_connect_target(std::string_view target) {
  std::string_view host;
  std::string_view port_text;
  if (target.starts_with('[')) {
    const auto close = target.find(']');
    if (close == std::string_view::npos) return fail("unterminated IPv6 literal");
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

bool has_valid_local_authorization(std::string_view head, std::string_view expected) {
  constexpr std::string_view credential_name = "proxy-authorization";
  std::optional<std::string_view> presented;
  bool first = true;
  while (!head.empty()) {
    const auto lf = head.find('\n');
    auto line = head.substr(0, lf);
    head = lf == std::string_view::npos ? std::string_view() : head.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (first) {
      first = false;
      continue;
    }
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !iequals(line.substr(0, colon), credential_name)) continue;
    if (presented) return false;
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    presented = value;
  }
  if (!presented) return false;
  // The time depends on the lengths only, never on the bytes.
  const std::size_t common = std::min(presented->size(), expected.size());
  const int differs = CRYPTO_memcmp(presented->data(), expected.data(), common);
  return (differs == 0) & (presented->size() == expected.size());
}

SecretString build_connect_request(std::string_view target, const std::optional<SecretString>& upstream_authorization,
                                   std::span<const InjectedHeader> headers) {
  const bool configured_authorization = std::any_of(headers.begin(), headers.end(), [](const InjectedHeader& h) {
    return h.header_name == "proxy-authorization";
  });
  const bool url_authorization = upstream_authorization && !configured_authorization;
  // Sized up front so that the secret bytes are never left behind by a reallocation.
  std::size_t size = 8 + target.size() + 11 + 6 + target.size() + 2 + 2;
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

bool is_success_status(std::string_view status_line) {
  const auto w = words(status_line);
  if (w.size() < 2) return false;
  const auto status = parse_decimal(w[1]);
  return status && *status <= 65535 && *status >= 200 && *status <= 299;
}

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

}  // namespace quelmar::http_header_proxy
