#include "proxies/http_header_proxy.hpp"

#include <gtest/gtest.h>

#include "base/digest.hpp"

namespace quelmar::http_header_proxy {
namespace {

constexpr std::string_view name_message_tail =
    "'. Header names may contain only letters, digits and ! # $ % & ' * + - . ^ _ ` | ~";

std::string error_of(const auto& result) {
  return result ? std::string("<ok>") : result.error().message();
}

TEST(HttpHeaderProxyParsingTest, SanitizeForMessage) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"  GET\x01  ", "GET?"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf? ?"},
      {"a\r\nb", "a??b"},
      {"\xff", "?"},
      {std::string(250, 'x'), std::string(200, 'x')},
      {std::string(199, 'x') + "\xc3\xa9" + "tail", std::string(199, 'x') + "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitize_for_message(c.in), c.out);
  }
}

TEST(HttpHeaderProxyParsingTest, ValidateHeader) {
  struct Case {
    std::string name;
    std::string value;
    std::string error;  // empty: valid, then `kept` is the stored name
    std::string kept;
  };
  const std::string bad_value =
      "'. Header values may not contain newlines, carriage returns or other control characters.";
  const std::vector<Case> cases = {
      {"  X-Api-Key\t", "s3cret", "", "X-Api-Key"},
      {"!#$%&'*+-.^_`|~09azAZ", "", "", "!#$%&'*+-.^_`|~09azAZ"},
      {"X-Tab", "a\tb", "", "X-Tab"},
      {"X-Utf8", "caf\xc3\xa9", "", "X-Utf8"},
      {"X Key", "v", "Invalid proxy header name 'X Key" + std::string(name_message_tail), ""},
      {"  ", "v", "Invalid proxy header name '" + std::string(name_message_tail), ""},
      {"X-\xc3\xa9", "v", "Invalid proxy header name 'X-?" + std::string(name_message_tail), ""},
      {"X:Key", "v", "Invalid proxy header name 'X:Key" + std::string(name_message_tail), ""},
      {" X-Key ", "a\rb", "Invalid value for proxy header 'X-Key" + bad_value, ""},
      {"X-Key", "a\nInjected: 1", "Invalid value for proxy header 'X-Key" + bad_value, ""},
      {"X-Key", std::string("a\0b", 3), "Invalid value for proxy header 'X-Key" + bad_value, ""},
      {"X-Key", "a\x7f", "Invalid value for proxy header 'X-Key" + bad_value, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.value);
    auto result = validate_header(c.name, c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(result->name, c.kept);
      EXPECT_EQ(result->value.expose(), c.value);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), QuelmarError::Kind::http_proxy);
      EXPECT_EQ(result.error().message(), c.error);
      // A refused value never shows up in the text.
      if (c.value.size() > 1) {
        EXPECT_EQ(result.error().message().find(c.value), std::string::npos);
      }
    }
  }
}

TEST(HttpHeaderProxyParsingTest, ValidateHeadersStopsAtTheFirstFailure) {
  std::vector<ProxyHeaderInput> headers;
  EXPECT_TRUE(validate_headers(headers));
  headers.push_back({"X-One", SecretString::copy_of("1")});
  headers.push_back({"X-Two", SecretString::copy_of("bad\r\n")});
  headers.push_back({"Bad Name", SecretString::copy_of("v")});
  auto result = validate_headers(headers);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("Invalid value for proxy header 'X-Two'")) << error_of(result);
  // The inputs are left as they were.
  EXPECT_EQ(headers[1].value.expose(), "bad\r\n");
}

TEST(HttpHeaderProxyParsingTest, ParseUpstream) {
  struct Case {
    std::string url;
    std::string host;
    std::uint16_t port;
    std::optional<std::string> credentials;  // user:password before Base64
    std::string error;
  };
  const std::vector<Case> cases = {
      {"http://Proxy.Corp:3128", "Proxy.Corp", 3128, std::nullopt, ""},
      {"HTTP://proxy.corp/", "proxy.corp", 80, std::nullopt, ""},
      {"http://al%40ice:p%3Aw:x@Proxy.Corp:3128", "Proxy.Corp", 3128, "al@ice:p:w:x", ""},
      {"http://alice@proxy:8080", "proxy", 8080, "alice:", ""},
      {"http://alice:@proxy", "proxy", 80, "alice:", ""},
      {"http://[::1]:3128", "[::1]", 3128, std::nullopt, ""},
      {"http://u:%ff@proxy:1", "proxy", 1, "u:\xef\xbf\xbd", ""},
      {"https://alice:pw@proxy:443", "", 0, std::nullopt,
       "Custom CONNECT headers need an http:// proxy-url, but this cluster's proxy-url uses 'https://'."},
      {"HTTPS://proxy", "", 0, std::nullopt,
       "Custom CONNECT headers need an http:// proxy-url, but this cluster's proxy-url uses 'https://'."},
      {"socks5://proxy:1080", "", 0, std::nullopt,
       "Custom CONNECT headers need an http:// proxy-url, but this cluster's proxy-url uses 'socks5://'."},
      {"proxy.corp:3128", "", 0, std::nullopt,
       "Proxy URL '<invalid proxy URL>' has no scheme. Expected http://host:port"},
      {"http://alice:pw@:3128", "", 0, std::nullopt, "Proxy URL '<invalid proxy URL>' has an empty host"},
      {"http://", "", 0, std::nullopt, "Proxy URL '<invalid proxy URL>' has no host"},
      {"http://alice:pw@proxy:99999", "", 0, std::nullopt, "Invalid proxy URL '<invalid proxy URL>'"},
      {"http://proxy:80 80", "", 0, std::nullopt, "Invalid proxy URL '<invalid proxy URL>'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto result = parse_upstream(c.url);
    if (!c.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
      EXPECT_EQ(result.error().message().find("pw"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->host, c.host);
    EXPECT_EQ(result->port, c.port);
    ASSERT_EQ(result->authorization.has_value(), c.credentials.has_value());
    if (c.credentials) {
      EXPECT_EQ(result->authorization->expose(), "Basic " + digest::base64_encode(*c.credentials));
    }
  }
}

TEST(HttpHeaderProxyParsingTest, ProxyOrigin) {
  EXPECT_EQ(proxy_origin("http://alice:pw@Proxy.CORP:3128/").value(), "http://proxy.corp:3128");
  EXPECT_EQ(proxy_origin("http://proxy").value(), "http://proxy:80");
  EXPECT_EQ(error_of(proxy_origin("https://proxy")),
            "Custom CONNECT headers need an http:// proxy-url, but this cluster's proxy-url uses 'https://'.");
}

TEST(HttpHeaderProxyParsingTest, ApiServerTarget) {
  struct Case {
    std::string url;
    std::string host;
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {"https://API.Example.com", "api.example.com", 443},
      {"https://[fd00::1]:6443/", "[fd00::1]", 6443},
      {"http://10.0.0.1/path", "10.0.0.1", 80},
      {"HTTPS://user@host:8443?x", "host", 8443},
      {"ftp://host", "", 0},
      {"host:6443", "", 0},
      {"https://", "", 0},
      {"https:host", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto result = api_server_target(c.url);
    if (c.host.empty()) {
      EXPECT_EQ(error_of(result),
                "The cluster's server URL is not a valid http(s) URL, so proxy headers cannot be applied");
    } else {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(result->host, c.host);
      EXPECT_EQ(result->port, c.port);
    }
  }
}

TEST(HttpHeaderProxyParsingTest, FirstLineAndMethod) {
  EXPECT_EQ(first_line("CONNECT a:1 HTTP/1.1\r\nHost: a\r\n\r\n").value(), "CONNECT a:1 HTTP/1.1");
  EXPECT_EQ(first_line("\r\n").value(), "");
  EXPECT_EQ(error_of(first_line("CONNECT a:1 HTTP/1.1\n\n")), "Malformed HTTP head: no CRLF");
  EXPECT_EQ(error_of(first_line("GET \xff HTTP/1.1\r\n\r\n")), "Malformed HTTP head: not valid UTF-8");
  EXPECT_EQ(method_of("  GET / HTTP/1.1"), "GET");
  EXPECT_EQ(method_of(" \t "), "");
}

TEST(HttpHeaderProxyParsingTest, ParseConnectTarget) {
  struct Case {
    std::string line;
    std::optional<std::string> target;
    std::string error;  // "-" for "not a CONNECT"
  };
  const std::vector<Case> cases = {
      {"CONNECT api.example:443 HTTP/1.1", "api.example:443", ""},
      {"connect [::1]:6443 HTTP/1.1 extra", "[::1]:6443", ""},
      {"GET http://x/ HTTP/1.1", std::nullopt, "-"},
      {"CONNECT", std::nullopt, "Malformed CONNECT target: missing host:port"},
      {"CONNECT  \t", std::nullopt, "Malformed CONNECT target: missing host:port"},
      {"", std::nullopt, "Empty request line"},
      {"   ", std::nullopt, "Empty request line"},
      {"CONNECT h\x7f:1 HTTP/1.1", std::nullopt, "Malformed CONNECT target: contains non-graphic characters"},
      {"CONNECT h\xc3\xa9:1 HTTP/1.1", std::nullopt, "Malformed CONNECT target: contains non-graphic characters"},
      {"CONNECT host HTTP/1.1", std::nullopt, "Malformed CONNECT target: missing port"},
      {"CONNECT host:0 HTTP/1.1", std::nullopt, "Malformed CONNECT target: port is not a number in 1-65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto result = parse_connect_target(c.line);
    if (c.error.empty() || c.error == "-") {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(*result, c.target);
    } else {
      EXPECT_EQ(error_of(result), c.error);
    }
  }
}

TEST(HttpHeaderProxyParsingTest, SplitConnectTarget) {
  struct Case {
    std::string target;
    std::string host;
    std::uint16_t port;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"api.example:443", "api.example", 443, ""},
      {"[fd00::1]:6443", "[fd00::1]", 6443, ""},
      {"a:b:8443", "a:b", 8443, ""},
      {"host:+65535", "host", 65535, ""},
      {"[fd00::1]", "", 0, "missing port"},
      {"[fd00::1]x8443", "", 0, "missing port"},
      {"[fd00::1:443", "", 0, "unterminated IPv6 literal"},
      {"host", "", 0, "missing port"},
      {":443", "", 0, "empty host"},
      {"[]:443", "", 0, "empty host"},
      {"host:0", "", 0, "port is not a number in 1-65535"},
      {"host:65536", "", 0, "port is not a number in 1-65535"},
      {"host:https", "", 0, "port is not a number in 1-65535"},
      {"host:", "", 0, "port is not a number in 1-65535"},
      {"host:++1", "", 0, "port is not a number in 1-65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto result = split_connect_target(c.target);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(result->host, c.host);
      EXPECT_EQ(result->port, c.port);
    } else {
      EXPECT_EQ(error_of(result), c.error);
    }
  }
}

TEST(HttpHeaderProxyParsingTest, LocalAuthorization) {
  const std::string good = "Basic cXVlbG1hcjp0b2tlbg==";
  struct Case {
    std::string head;
    bool accepted;
  };
  const std::string req = "CONNECT api:443 HTTP/1.1\r\n";
  const std::vector<Case> cases = {
      {req + "Host: api:443\r\nProxy-Authorization: " + good + "\r\n\r\n", true},
      {req + "proxy-authorization:\t" + good + "  \r\n\r\n", true},
      {req + "Proxy-Authorization: " + good + "\n\n", true},
      {req + "Host: api:443\r\n\r\n", false},
      {req + "Proxy-Authorization: Basic wrong\r\n\r\n", false},
      {req + "Proxy-Authorization: " + good + "x\r\n\r\n", false},
      {req + "Proxy-Authorization: " + good.substr(0, 10) + "\r\n\r\n", false},
      {req + "Proxy-Authorization: " + good + "\r\nProxy-Authorization: " + good + "\r\n\r\n", false},
      {req + "\r\nProxy-Authorization: " + good + "\r\n\r\n", false},
      {"Proxy-Authorization: " + good + "\r\n\r\n", false},
      {req + "Proxy-Authorization : " + good + "\r\n\r\n", false},
      {req + "X-Proxy-Authorization: " + good + "\r\n\r\n", false},
      {req + "Proxy-Authorization: " + good + "\r\nX: \xff\xfe\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(has_valid_local_authorization(c.head, good), c.accepted);
  }
}

TEST(HttpHeaderProxyParsingTest, BuildConnectRequest) {
  auto header = [](std::string name, std::string value) { return validate_header(name, value).value(); };
  const std::optional<SecretString> url_auth = SecretString::copy_of("Basic dXJs");
  struct Case {
    std::string label;
    std::optional<SecretString> upstream;
    std::vector<InjectedHeader> headers;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({"bare", std::nullopt, {}, "CONNECT api:443 HTTP/1.1\r\nHost: api:443\r\n\r\n"});
  {
    std::vector<InjectedHeader> h;
    h.push_back(header("X-B", "2"));
    h.push_back(header("x-a", ""));
    h.push_back(header("Host", "other"));
    cases.push_back({"url credentials then headers in order", url_auth, std::move(h),
                     "CONNECT api:443 HTTP/1.1\r\nHost: api:443\r\nProxy-Authorization: Basic dXJs\r\n"
                     "X-B: 2\r\nx-a: \r\nHost: other\r\n\r\n"});
  }
  {
    std::vector<InjectedHeader> h;
    h.push_back(header("X-A", "1"));
    h.push_back(header("PROXY-authorization", "Bearer t"));
    cases.push_back({"configured credentials replace the URL's", url_auth, std::move(h),
                     "CONNECT api:443 HTTP/1.1\r\nHost: api:443\r\nX-A: 1\r\nPROXY-authorization: Bearer t\r\n\r\n"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(build_connect_request("api:443", c.upstream, c.headers).expose(), c.expected);
  }
}

TEST(HttpHeaderProxyParsingTest, SuccessStatusAndFailureText) {
  struct Case {
    std::string line;
    bool success;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 Connection established", true},
      {"HTTP/1.0 299", true},
      {"HTTP/1.1 +204 x", true},
      {"HTTP/1.1 300 Multiple", false},
      {"HTTP/1.1 abc", false},
      {"HTTP/1.1", false},
      {"HTTP/1.1 65736 x", false},
      {"HTTP/1.1 199", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(is_success_status(c.line), c.success);
  }
  EXPECT_EQ(describe_connect_failure("proxy", 3128, "api:443", "HTTP/1.1 403 Forbidden"),
            "Proxy proxy:3128 rejected CONNECT to api:443: HTTP/1.1 403 Forbidden");
  EXPECT_EQ(describe_connect_failure("[::1]", 8080, "api\x01:443 ", "HTTP/1.1 407 Proxy Auth\t"),
            "Proxy [::1]:8080 rejected CONNECT to api?:443: HTTP/1.1 407 Proxy Auth?. The proxy requires "
            "authentication - check the proxy headers configured for this context (Settings -> Kubeconfig -> "
            "context -> HTTP/HTTPS Proxy).");
}

}  // namespace
}  // namespace quelmar::http_header_proxy
