#include "net/proxy.hpp"

#include <gtest/gtest.h>

#include "base/digest.hpp"

namespace quelmar::net {
namespace {

TEST(ProxyUrl, Parses) {
  struct Case {
    std::string url;
    ProxyScheme scheme;
    std::string host;
    std::uint16_t port;
    std::optional<std::string> user;
    std::optional<std::string> password;
  };
  const Case cases[] = {
      {"http://proxy.corp:3128", ProxyScheme::http, "proxy.corp", 3128, {}, {}},
      {"http://proxy.corp", ProxyScheme::http, "proxy.corp", 80, {}, {}},
      {"HTTPS://Proxy.Corp/", ProxyScheme::https, "proxy.corp", 443, {}, {}},
      {"socks5://127.0.0.1", ProxyScheme::socks5, "127.0.0.1", 1080, {}, {}},
      {"socks5h://u:p%40ss:w@[::1]:9050", ProxyScheme::socks5h, "::1", 9050, "u", "p@ss:w"},
      {"http://alice@10.0.0.1:8080", ProxyScheme::http, "10.0.0.1", 8080, "alice", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto p = ProxyConfig::parse(c.url);
    ASSERT_TRUE(p) << p.error().to_string();
    EXPECT_EQ(p->scheme, c.scheme);
    EXPECT_EQ(p->host, c.host);
    EXPECT_EQ(p->port, c.port);
    EXPECT_EQ(p->username, c.user);
    EXPECT_EQ(p->password.has_value(), c.password.has_value());
    if (c.password) {
      EXPECT_EQ(p->password->expose(), *c.password);
    }
  }
  auto p = ProxyConfig::parse("socks5://u:pw@[fd00::1]:1080");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->endpoint_for_log(), "socks5://[fd00::1]:1080");
}

TEST(ProxyUrl, RejectsWithoutEchoingCredentials) {
  for (const char* url : {"ftp://u:hunter2@host:1", "http://u:hunter2@host:99999", "http://u:hunter2@:80",
                          "http://u:hunter2@host:80/path", "hunter2"}) {
    SCOPED_TRACE(url);
    auto p = ProxyConfig::parse(url);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().to_string().find("hunter2"), std::string::npos);
    EXPECT_EQ(p.error().diagnostic().find("hunter2"), std::string::npos);
  }
}

// A password may hold an unescaped '@': the user-info ends at the last one, for the
// connection and for every text made from the URL.
TEST(ProxyUrl, UserInfoEndsAtTheLastAt) {
  struct Case {
    const char* url;
    ProxyScheme scheme;
    const char* host;
    std::uint16_t port;
    const char* password;
    const char* endpoint;
    const char* without_password;
  };
  const Case cases[] = {
      {"http://alice:Tr0ub4dor@Horse-Battery@proxy.corp:3128", ProxyScheme::http, "proxy.corp", 3128,
       "Tr0ub4dor@Horse-Battery", "http://proxy.corp:3128", "http://alice@proxy.corp:3128"},
      {"socks5://alice:Tr0ub4dor@Horse-Battery@proxy.corp", ProxyScheme::socks5, "proxy.corp", 1080,
       "Tr0ub4dor@Horse-Battery", "socks5://proxy.corp:1080", "socks5://alice@proxy.corp"},
      {"socks5h://a:p@w@[fd00::1]:9050/", ProxyScheme::socks5h, "fd00::1", 9050, "p@w", "socks5h://[fd00::1]:9050",
       "socks5h://a@[fd00::1]:9050/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = ProxyUrl::parse(c.url);
    ASSERT_TRUE(url) << url.error().to_string();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->username, c.scheme == ProxyScheme::socks5h ? "a" : "alice");
    ASSERT_TRUE(url->password);
    EXPECT_EQ(url->password->expose(), c.password);
    EXPECT_EQ(url->endpoint_for_log(), c.endpoint);
    EXPECT_EQ(without_password(c.url), c.without_password);
    auto dial = ProxyConfig::parse(c.url);
    ASSERT_TRUE(dial);
    EXPECT_EQ(dial->host, c.host);
    EXPECT_EQ(dial->password->expose(), c.password);
  }
  for (const char* kept : {"http://proxy.corp:3128", "http://alice@proxy.corp", "not a url", "http://h/a:b@c"}) {
    SCOPED_TRACE(kept);
    EXPECT_EQ(without_password(kept), kept);
  }
}

TEST(ProxyUrl, IdentityTellsPasswordsApartWithoutHoldingThem) {
  auto a = ProxyConfig::parse("http://u:one@h:1");
  auto b = ProxyConfig::parse("http://u:two@h:1");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->identity(), b->identity());
  EXPECT_EQ(a->identity().find("one"), std::string::npos);
}

TEST(HttpConnectCodec, RequestAndStatus) {
  SecretString plain = http_connect::request("10.0.0.5", 6443, std::nullopt, std::nullopt);
  EXPECT_EQ(plain.expose(), "CONNECT 10.0.0.5:6443 HTTP/1.1\r\nHost: 10.0.0.5:6443\r\n\r\n");
  SecretString v6 = http_connect::request("fd00::1", 443, std::string("u"), SecretString("p"));
  EXPECT_EQ(v6.expose(), "CONNECT [fd00::1]:443 HTTP/1.1\r\nHost: [fd00::1]:443\r\nProxy-Authorization: Basic " +
                             digest::base64_encode("u:p") + "\r\n\r\n");

  EXPECT_EQ(http_connect::parse_status("HTTP/1.1 200 Connection established\r\n\r\n").value(), 200u);
  EXPECT_EQ(http_connect::parse_status("HTTP/1.0 407 Proxy Authentication Required\r\n\r\n").value(), 407u);
  EXPECT_FALSE(http_connect::parse_status("SSH-2.0-OpenSSH\r\n\r\n"));

  struct Case {
    unsigned status;
    std::string_view text;
  };
  for (const auto& c : {Case{401, texts::tunnel_auth}, Case{407, texts::tunnel_auth},
                        Case{403, texts::tunnel_unsuccessful}, Case{502, texts::tunnel_unsuccessful}}) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(http_connect::status_error(c.status).text(), c.text);
  }
}

TEST(Socks5Codec, Messages) {
  EXPECT_EQ(socks5::greeting(false), std::string("\x05\x01\x00", 3));
  EXPECT_EQ(socks5::greeting(true), std::string("\x05\x02\x00\x02", 4));
  EXPECT_EQ(socks5::parse_method_choice(std::string("\x05\x02", 2)).value(), socks5::method_password);
  EXPECT_EQ(socks5::parse_method_choice(std::string("\x05\xff", 2)).error().text(),
            "SOCKS error: no acceptable auth methods");
  EXPECT_EQ(socks5::password_request("quelmar", "tok").value().expose(), std::string("\x01\x07quelmar\x03tok", 13));
  EXPECT_FALSE(socks5::password_request(std::string(256, 'u'), "p"));
  EXPECT_TRUE(socks5::parse_password_reply(std::string("\x01\x00", 2)));
  EXPECT_EQ(socks5::parse_password_reply(std::string("\x01\x01", 2)).error().text(),
            "SOCKS error: password authentication failed");

  EXPECT_EQ(socks5::connect_request("10.1.2.3", 6443).value(),
            std::string("\x05\x01\x00\x01\x0a\x01\x02\x03\x19\x2b", 10));
  EXPECT_EQ(socks5::connect_request("api.example", 443).value(), std::string("\x05\x01\x00\x03\x0b"
                                                                             "api.example\x01\xbb",
                                                                             18));
  auto v6 = socks5::connect_request("::1", 80).value();
  EXPECT_EQ(v6.size(), 4u + 16u + 2u);
  EXPECT_EQ(v6[3], 4);

  EXPECT_EQ(socks5::reply_length(std::string("\x05\x00\x00\x01\x00", 5)).value(), 10u);
  EXPECT_EQ(socks5::reply_length(std::string("\x05\x00\x00\x03\x05", 5)).value(), 12u);
  EXPECT_EQ(socks5::reply_length(std::string("\x05\x00\x00\x04\x00", 5)).value(), 22u);
  EXPECT_TRUE(socks5::parse_reply(std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10)));
  EXPECT_EQ(socks5::parse_reply(std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10)).error().text(),
            "SOCKS error: connection refused");
  EXPECT_FALSE(socks5::parse_reply(std::string("\x04\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10)));
}

// Servers often answer a failure with a zeroed address, address type included.
TEST(Socks5Codec, FailureRepliesNameTheirCode) {
  struct Case {
    std::uint8_t code;
    std::uint8_t address_type;
    const char* text;
  };
  const Case cases[] = {
      {1, 0, "SOCKS error: general SOCKS server failure"}, {2, 0, "SOCKS error: connection not allowed by ruleset"},
      {4, 0x7f, "SOCKS error: host unreachable"},          {5, 1, "SOCKS error: connection refused"},
      {8, 0, "SOCKS error: address type not supported"},   {0x2a, 0, "SOCKS error: unknown reply code 42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string reply{'\x05', static_cast<char>(c.code), '\0', static_cast<char>(c.address_type), '\0'};
    EXPECT_EQ(socks5::reply_length(reply).error().text(), c.text);
    EXPECT_EQ(socks5::parse_reply(reply + std::string(5, '\0')).error().text(), c.text);
  }
  EXPECT_EQ(socks5::reply_length(std::string("\x05\x00\x00\x00\x00", 5)).error().text(),
            "SOCKS error: unknown address type");
}

}  // namespace
}  // namespace quelmar::net
