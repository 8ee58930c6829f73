/// Proxy URLs (http, https, socks5, socks5h): the one reader of their syntax, the model of
/// a proxy URL as written, the dial settings derived from it, and the wire codecs of the
/// two tunnelling protocols: HTTP CONNECT and SOCKS5 (RFC 1928 with the RFC 1929
/// user/password method). The dialing itself is the client's. Pure functions; any thread.
/// Passwords stay in SecretString and never reach a text of this module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret_string.hpp"
#include "net/error.hpp"

namespace quelmar::net {

enum class ProxyScheme { http, https, socks5, socks5h };

/// The scheme of a proxy URL, matched without regard to case.
std::optional<ProxyScheme> proxy_scheme(std::string_view name);
std::string_view proxy_scheme_name(ProxyScheme scheme) noexcept;

/// "scheme://[userinfo@]host[:port][/path][?query][#fragment]" split as written. The
/// authority ends at the first '/', '?' or '#'; the user-info ends at the authority's last
/// '@' (a password may hold an unescaped '@'), as URL readers do.
struct UrlParts {
  std::string_view scheme;  // as written
  std::optional<std::string_view> userinfo;
  std::string_view host;  // without the brackets of an IPv6 literal
  bool bracketed = false;
  std::optional<std::string_view> port;  // the text after the ':', possibly empty
  std::string_view rest;                 // path, query and fragment
};

/// Nothing when there is no "scheme://", the scheme is not a URL scheme, the host is
/// empty or holds a blank, control character or delimiter, or an IPv6 bracket is not closed.
std::optional<UrlParts> read_url(std::string_view url);

/// The URL as written with the password taken out of its user-info
/// ("http://alice:pw@proxy:3128" -> "http://alice@proxy:3128"); the rest is kept byte for byte.
std::string without_password(std::string_view url);

/// A proxy URL as written in a kubeconfig or a setting.
struct ProxyUrl {
  ProxyScheme scheme = ProxyScheme::http;
  std::string host;        // lower case; an IPv6 address without its brackets
  std::uint16_t port = 0;  // 80, 443 or 1080 when the URL names none
  /// User name and password as written (percent-escapes kept).
  std::optional<std::string> username;
  std::optional<SecretString> password;
  /// Path, query and fragment as written; usually empty.
  std::string path;
  /// The whole URL as written; it may carry credentials.
  SecretString url;

  /// Errors are "invalid proxy URL: ..." texts that never include the user-info.
  static Result<ProxyUrl> parse(std::string_view url);
  /// "scheme://host:port", safe for logs.
  [[nodiscard]] std::string endpoint_for_log() const;
};

/// Where and how to dial a proxy.
struct ProxyConfig {
  ProxyScheme scheme = ProxyScheme::http;
  std::string host;  // without brackets for IPv6
  std::uint16_t port = 0;
  std::optional<std::string> username;  // percent-decoded user-info
  std::optional<SecretString> password;
  /// socks5 only: hand host names to the proxy instead of resolving them here
  /// (always so for socks5h).
  bool remote_dns = false;

  /// Parses "scheme://[user[:password]@]host[:port][/]". Default ports: http 80,
  /// https 443, socks5/socks5h 1080. Error texts never include the user-info.
  static Result<ProxyConfig> parse(std::string_view url);
  /// From a parsed URL: the user-info percent-decoded.
  static Result<ProxyConfig> from_url(const ProxyUrl& url);

  [[nodiscard]] bool is_socks() const noexcept {
    return scheme == ProxyScheme::socks5 || scheme == ProxyScheme::socks5h;
  }
  [[nodiscard]] bool resolves_remotely() const noexcept { return scheme == ProxyScheme::socks5h || remote_dns; }
  [[nodiscard]] std::string_view scheme_name() const noexcept;
  /// "scheme://host:port", safe for logs.
  [[nodiscard]] std::string endpoint_for_log() const;
  /// Scheme, endpoint, user name and a digest of the password: the pool key part.
  [[nodiscard]] std::string identity() const;
};

/// "host:port", with brackets around an IPv6 literal.
std::string authority_text(std::string_view host, std::uint16_t port);

/// True for an IPv4 or IPv6 literal (without brackets).
bool is_ip_literal(std::string_view host);

namespace http_connect {

/// The whole CONNECT request head, with a Basic Proxy-Authorization when a user name is
/// given. The result holds the credentials: keep it in a SecretString.
SecretString request(std::string_view host, std::uint16_t port, const std::optional<std::string>& username,
                     const std::optional<SecretString>& password);

/// Limit of a proxy's answer head.
inline constexpr std::size_t max_response_head = 8192;

/// The status code of a CONNECT answer head ("HTTP/1.1 200 Connection established\r\n...").
Result<unsigned> parse_status(std::string_view head);

/// The proxy's whole answer as received: its head ends after `head_length` bytes (the blank
/// line included) and anything past it is unexpected, since a tunnel starts empty. Fails on
/// a bad status line, a status other than 2xx, or bytes after the head.
Result<void> check_response(std::string_view received, std::size_t head_length);

/// The error for a non-2xx status: 401 and 407 (some proxies answer bad credentials with
/// 401) are "tunnel error: proxy authorization required", others "tunnel error: unsuccessful".
Error status_error(unsigned status);

}  // namespace http_connect

namespace socks5 {

inline constexpr std::uint8_t version = 5;
inline constexpr std::uint8_t method_none = 0x00;
inline constexpr std::uint8_t method_password = 0x02;
inline constexpr std::uint8_t method_unacceptable = 0xFF;

/// Method offer: "no authentication", plus user/password when credentials are given.
std::string greeting(bool with_password);
/// The chosen method from the server's two-byte answer.
Result<std::uint8_t> parse_method_choice(std::string_view reply);
/// RFC 1929 request; fails when user name or password is longer than 255 bytes.
Result<SecretString> password_request(std::string_view username, std::string_view password);
Result<void> parse_password_reply(std::string_view reply);
/// CONNECT request with an IPv4/IPv6 address or, for a host name, the domain type.
Result<std::string> connect_request(std::string_view host, std::uint16_t port);
/// From the first 5 bytes of the reply: how many bytes the whole reply has. A failure
/// reply fails here with its reply code's text, whatever address it carries.
Result<std::size_t> reply_length(std::string_view first5);
/// Checks version and reply code of a whole reply.
Result<void> parse_reply(std::string_view reply);
/// "SOCKS error: " + the text of a reply code (RFC 1928 section 6).
std::string reply_error_text(std::uint8_t code);

}  // namespace socks5

}  // namespace quelmar::net
