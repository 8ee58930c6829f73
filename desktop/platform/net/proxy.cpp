#include "net/proxy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include <openssl/crypto.h>

#include "base/digest.hpp"
#include "net/percent.hpp"

namespace quelmar::net {
namespace {

Error invalid(std::string text) {
  return Error(ErrorKind::invalid_request, std::move(text));
}

}  // namespace

bool is_ip_literal(std::string_view host) {
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

std::string authority_text(std::string_view host, std::uint16_t port) {
  std::string out = host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
  return out + ":" + std::to_string(port);
}

std::optional<ProxyScheme> proxy_scheme(std::string_view name) {
  std::string lower;
  for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "http") return ProxyScheme::http;
  if (lower == "https") return ProxyScheme::https;
  if (lower == "socks5") return ProxyScheme::socks5;
  if (lower == "socks5h") return ProxyScheme::socks5h;
  return std::nullopt;
}

std::string_view proxy_scheme_name(ProxyScheme scheme) noexcept {
  switch (scheme) {
    case ProxyScheme::http: return "http";
    case ProxyScheme::https: return "https";
    case ProxyScheme::socks5: return "socks5";
    case ProxyScheme::socks5h: return "socks5h";
  }
  return "http";
}

namespace {

struct AuthorityBounds {
  std::size_t begin;  // just after "://"
  std::size_t end;    // the first '/', '?' or '#' after it, or the end
  std::size_t at;     // the last '@' in between, or npos
};

std::optional<AuthorityBounds> authority_of(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  AuthorityBounds a{sep + 3, url.find_first_of("/?#", sep + 3), std::string_view::npos};
  if (a.end == std::string_view::npos) a.end = url.size();
  const auto at = url.substr(a.begin, a.end - a.begin).rfind('@');
  if (at != std::string_view::npos) a.at = a.begin + at;
  return a;
}

bool is_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

std::optional<std::uint16_t> port_number(std::string_view text) {
  unsigned value = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || p != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<UrlParts> read_url(std::string_view url) {
  const auto a = authority_of(url);
  if (!a) return std::nullopt;
  UrlParts out;
  out.scheme = url.substr(0, a->begin - 3);
  if (!is_scheme(out.scheme)) return std::nullopt;
  std::string_view authority = url.substr(a->begin, a->end - a->begin);
  out.rest = url.substr(a->end);
  if (a->at != std::string_view::npos) {
    out.userinfo = url.substr(a->begin, a->at - a->begin);
    authority = url.substr(a->at + 1, a->end - a->at - 1);
  }
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = authority.substr(1, close - 1);
    out.bracketed = true;
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      out.port = after.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) out.port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return std::nullopt;
  for (char c : out.host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '[' ||
        c == ']')
      return std::nullopt;
  }
  return out;
}

std::string without_password(std::string_view url) {
  const auto a = authority_of(url);
  if (!a || a->at == std::string_view::npos) return std::string(url);
  const auto colon = url.substr(a->begin, a->at - a->begin).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, a->begin + colon)) + std::string(url.substr(a->at));
}

Result<ProxyUrl> ProxyUrl::parse(std::string_view url) {
  const auto parts = read_url(url);
  if (!parts) {
    if (url.find("://") == std::string_view::npos) return fail(invalid("invalid proxy URL: missing scheme"));
    return fail(invalid("invalid proxy URL: invalid authority"));
  }
  const auto scheme = proxy_scheme(parts->scheme);
  if (!scheme) {
    std::string name;
    for (char c : parts->scheme) name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return fail(invalid("invalid proxy URL: unsupported scheme \"" + name + "\""));
  }
  if (parts->bracketed && !is_ip_literal(parts->host)) return fail(invalid("invalid proxy URL: invalid IPv6 address"));
  ProxyUrl out;
  out.scheme = *scheme;
  switch (out.scheme) {
    case ProxyScheme::http: out.port = 80; break;
    case ProxyScheme::https: out.port = 443; break;
    case ProxyScheme::socks5:
    case ProxyScheme::socks5h: out.port = 1080; break;
  }
  if (parts->port && !parts->port->empty()) {
    const auto port = port_number(*parts->port);
    if (!port) return fail(invalid("invalid proxy URL: invalid port"));
    out.port = *port;
  }
  for (char c : parts->host) out.host.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (parts->userinfo) {
    const auto colon = parts->userinfo->find(':');
    out.username = std::string(parts->userinfo->substr(0, colon));
    if (colon != std::string_view::npos) out.password = SecretString(std::string(parts->userinfo->substr(colon + 1)));
  }
  out.path = std::string(parts->rest);
  out.url = SecretString(std::string(url));
  return out;
}

std::string ProxyUrl::endpoint_for_log() const {
  return std::string(proxy_scheme_name(scheme)) + "://" + authority_text(host, port);
}

Result<ProxyConfig> ProxyConfig::from_url(const ProxyUrl& url) {
  ProxyConfig cfg;
  cfg.scheme = url.scheme;
  cfg.host = url.host;
  cfg.port = url.port;
  if (url.username) {
    auto user = percent_decode(*url.username);
    if (!user) return fail(invalid("invalid proxy URL: invalid escape in user-info"));
    cfg.username = std::move(*user);
  }
  if (url.password) {
    auto pass = percent_decode(url.password->expose());
    if (!pass) return fail(invalid("invalid proxy URL: invalid escape in user-info"));
    cfg.password = SecretString(std::move(*pass));
  }
  return cfg;
}

Result<ProxyConfig> ProxyConfig::parse(std::string_view url) {
  auto parsed = ProxyUrl::parse(url);
  if (!parsed) return fail(parsed.error());
  if (!parsed->path.empty() && parsed->path != "/")
    return fail(invalid("invalid proxy URL: a proxy URL has no path or query"));
  return from_url(*parsed);
}

std::string_view ProxyConfig::scheme_name() const noexcept {
  return proxy_scheme_name(scheme);
}

std::string ProxyConfig::endpoint_for_log() const {
  return std::string(scheme_name()) + "://" + authority_text(host, port);
}

std::string ProxyConfig::identity() const {
  std::string out = endpoint_for_log();
  out += remote_dns ? "|r|" : "|l|";
  if (username) out += std::to_string(username->size()) + ":" + *username;
  out += "|";
  if (password) {
    std::string material(password->expose());
    out += digest::sha256_hex(material);
    OPENSSL_cleanse(material.data(), material.size());
  }
  return out;
}

namespace http_connect {

SecretString request(std::string_view host, std::uint16_t port, const std::optional<std::string>& username,
                     const std::optional<SecretString>& password) {
  std::string authority = authority_text(host, port);
  std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (username) {
    std::string credentials = *username + ":";
    if (password) credentials.append(password->expose());
    std::string encoded = digest::base64_encode(credentials);
    head += "Proxy-Authorization: Basic " + encoded + "\r\n";
    OPENSSL_cleanse(credentials.data(), credentials.size());
    OPENSSL_cleanse(encoded.data(), encoded.size());
  }
  head += "\r\n";
  return SecretString(std::move(head));
}

Result<unsigned> parse_status(std::string_view head) {
  // "HTTP/1.x NNN reason"
  if (head.size() < 12 || head.substr(0, 7) != "HTTP/1." || head[8] != ' ')
    return fail(Error(ErrorKind::protocol, "tunnel error: invalid proxy response"));
  unsigned status = 0;
  auto [p, ec] = std::from_chars(head.data() + 9, head.data() + 12, status);
  if (ec != std::errc{} || p != head.data() + 12 || status < 100)
    return fail(Error(ErrorKind::protocol, "tunnel error: invalid proxy response"));
  return status;
}

Result<void> check_response(std::string_view received, std::size_t head_length) {
  auto status = parse_status(received.substr(0, head_length));
  if (!status) return fail(status.error());
  if (*status < 200 || *status > 299) return fail(status_error(*status));
  if (received.size() > head_length)
    return fail(
        Error(ErrorKind::protocol, "tunnel error: unexpected data after proxy response", {}, "Tunnel(UnexpectedData)"));
  return {};
}

Error status_error(unsigned status) {
  std::string diag = "Tunnel(Status(" + std::to_string(status) + "))";
  if (status == 401 || status == 407) return Error(ErrorKind::connect, std::string(texts::tunnel_auth), {}, diag);
  return Error(ErrorKind::connect, std::string(texts::tunnel_unsuccessful), {}, diag);
}

}  // namespace http_connect

namespace socks5 {
namespace {

Error socks_error(std::string text) {
  return Error(ErrorKind::connect, std::move(text));
}

}  // namespace

std::string greeting(bool with_password) {
  if (with_password) return std::string{char(version), 2, char(method_none), char(method_password)};
  return std::string{char(version), 1, char(method_none)};
}

Result<std::uint8_t> parse_method_choice(std::string_view reply) {
  if (reply.size() != 2 || static_cast<std::uint8_t>(reply[0]) != version)
    return fail(socks_error("SOCKS error: invalid response version"));
  auto method = static_cast<std::uint8_t>(reply[1]);
  if (method == method_unacceptable) return fail(socks_error("SOCKS error: no acceptable auth methods"));
  if (method != method_none && method != method_password) return fail(socks_error("SOCKS error: unknown auth method"));
  return method;
}

Result<SecretString> password_request(std::string_view username, std::string_view password) {
  if (username.empty() || username.size() > 255) return fail(socks_error("SOCKS error: invalid auth username"));
  if (password.size() > 255) return fail(socks_error("SOCKS error: invalid auth password"));
  std::string out;
  out.reserve(3 + username.size() + password.size());
  out.push_back(1);
  out.push_back(static_cast<char>(username.size()));
  out.append(username);
  out.push_back(static_cast<char>(password.size()));
  out.append(password);
  return SecretString(std::move(out));
}

Result<void> parse_password_reply(std::string_view reply) {
  if (reply.size() != 2 || reply[0] != 1) return fail(socks_error("SOCKS error: invalid response version"));
  if (reply[1] != 0) return fail(socks_error("SOCKS error: password authentication failed"));
  return {};
}

Result<std::string> connect_request(std::string_view host, std::uint16_t port) {
  std::string out{char(version), 1, 0};
  std::string h(host);
  unsigned char addr[16];
  if (inet_pton(AF_INET, h.c_str(), addr) == 1) {
    out.push_back(1);
    out.append(reinterpret_cast<char*>(addr), 4);
  } else if (inet_pton(AF_INET6, h.c_str(), addr) == 1) {
    out.push_back(4);
    out.append(reinterpret_cast<char*>(addr), 16);
  } else {
    if (host.empty() || host.size() > 255) return fail(socks_error("SOCKS error: invalid domain name"));
    out.push_back(3);
    out.push_back(static_cast<char>(host.size()));
    out.append(host);
  }
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xFF));
  return out;
}

Result<std::size_t> reply_length(std::string_view first5) {
  if (first5.size() < 5 || static_cast<std::uint8_t>(first5[0]) != version)
    return fail(socks_error("SOCKS error: invalid response version"));
  // A failure reply may carry any address type (servers often send zeroes there): its
  // code is what the caller needs to hear.
  if (const auto code = static_cast<std::uint8_t>(first5[1]); code != 0)
    return fail(socks_error(reply_error_text(code)));
  switch (first5[3]) {
    case 1: return std::size_t{4 + 4 + 2};
    case 4: return std::size_t{4 + 16 + 2};
    case 3: return std::size_t{4 + 1 + 2} + static_cast<std::uint8_t>(first5[4]);
    default: return fail(socks_error("SOCKS error: unknown address type"));
  }
}

Result<void> parse_reply(std::string_view reply) {
  auto length = reply_length(reply);
  if (!length) return fail(length.error());
  if (reply.size() != *length) return fail(socks_error("SOCKS error: invalid reply length"));
  auto code = static_cast<std::uint8_t>(reply[1]);
  if (code != 0) return fail(socks_error(reply_error_text(code)));
  return {};
}

std::string reply_error_text(std::uint8_t code) {
  switch (code) {
    case 1: return "SOCKS error: general SOCKS server failure";
    case 2: return "SOCKS error: connection not allowed by ruleset";
    case 3: return "SOCKS error: network unreachable";
    case 4: return "SOCKS error: host unreachable";
    case 5: return "SOCKS error: connection refused";
    case 6: return "SOCKS error: TTL expired";
    case 7: return "SOCKS error: command not supported";
    case 8: return "SOCKS error: address type not supported";
    default: return "SOCKS error: unknown reply code " + std::to_string(code);
  }
}

}  // namespace socks5

}  // namespace quelmar::net
