#include "net/proxy.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>

#include <openssl/crypto.h>

#include "net/detail/digest.hpp"
#include "net/percent.hpp"

namespace quelmar::net {
namespace {

Error invalid(std::string text) { return Error(ErrorKind::invalid_request, std::move(text)); }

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

Result<ProxyConfig> ProxyConfig::parse(std::string_view url) {
  ProxyConfig cfg;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return fail(invalid("invalid proxy URL: missing scheme"));
  std::string scheme;
  for (char c : url.substr(0, sep)) scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (scheme == "http") {
    cfg.scheme = ProxyScheme::http;
    cfg.port = 80;
  } else if (scheme == "https") {
    cfg.scheme = ProxyScheme::https;
    cfg.port = 443;
  } else if (scheme == "socks5") {
    cfg.scheme = ProxyScheme::socks5;
    cfg.port = 1080;
  } else if (scheme == "socks5h") {
    cfg.scheme = ProxyScheme::socks5h;
    cfg.port = 1080;
  } else {
    return fail(invalid("invalid proxy URL: unsupported scheme \"" + scheme + "\""));
  }
  std::string_view rest = url.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (end != std::string_view::npos) {
    std::string_view tail = rest.substr(end);
    if (tail != "/") return fail(invalid("invalid proxy URL: a proxy URL has no path or query"));
  }
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto colon = userinfo.find(':');
    auto user = percent_decode(userinfo.substr(0, colon));
    if (!user) return fail(invalid("invalid proxy URL: invalid escape in user-info"));
    cfg.username = std::move(*user);
    if (colon != std::string_view::npos) {
      auto pass = percent_decode(userinfo.substr(colon + 1));
      if (!pass) return fail(invalid("invalid proxy URL: invalid escape in user-info"));
      cfg.password = SecretString(std::move(*pass));
    }
  }
  std::string_view host;
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(invalid("invalid proxy URL: unterminated IPv6 address"));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(invalid("invalid proxy URL: invalid authority"));
      port_text = after.substr(1);
    }
    if (!is_ip_literal(host)) return fail(invalid("invalid proxy URL: invalid IPv6 address"));
  } else {
    auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (host.empty()) return fail(invalid("invalid proxy URL: missing host"));
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc{} || p != port_text.data() + port_text.size() || value == 0 || value > 65535)
      return fail(invalid("invalid proxy URL: invalid port"));
    cfg.port = static_cast<std::uint16_t>(value);
  }
  for (char c : host)
    cfg.host.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return cfg;
}

std::string_view ProxyConfig::scheme_name() const noexcept {
  switch (scheme) {
    case ProxyScheme::http: return "http";
    case ProxyScheme::https: return "https";
    case ProxyScheme::socks5: return "socks5";
    case ProxyScheme::socks5h: return "socks5h";
  }
  return "http";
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
    out += detail::sha256_hex(material);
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
    std::string encoded = detail::base64(credentials);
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

Error status_error(unsigned status) {
  std::string diag = "Tunnel(Status(" + std::to_string(status) + "))";
  if (status == 401 || status == 407)
    return Error(ErrorKind::connect, std::string(texts::tunnel_auth), {}, diag);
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
  if (method != method_none && method != method_password)
    return fail(socks_error("SOCKS error: unknown auth method"));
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
