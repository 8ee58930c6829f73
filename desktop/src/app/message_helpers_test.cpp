#include "app/message_helpers.hpp"

#include <gtest/gtest.h>

#include "log/log.hpp"

namespace quelmar::utils {
namespace {

const std::string kRefusedV4 =
    R"(hyper::Error(Connect, ConnectError("tcp connect error", 10.0.0.5:6443, Os { code: 111, kind: ConnectionRefused, message: "Connection refused" })))";

ErrorChain connect_chain(std::string diagnostic, std::optional<IoErrorKind> kind = IoErrorKind::connection_refused) {
  return ErrorChain{{{"client error (Connect)", std::nullopt, std::nullopt},
                     {"tcp connect error", std::nullopt, std::nullopt},
                     {"Connection refused (os error 111)", kind, std::nullopt}},
                    std::move(diagnostic)};
}

TEST(ErrorChainMessage, AdviceAndChainLines) {
  struct Case {
    const char* name;
    ErrorChain chain;
    const char* expected;
  };
  const Case cases[] = {
      {"refused v4", connect_chain(kRefusedV4),
       "Can't reach the Kubernetes API server at 10.0.0.5:6443: connection refused. Check that the cluster is "
       "running and reachable from this machine."},
      {"refused v6",
       connect_chain(R"(ConnectError("tcp connect error", [fd00:0:0::1]:6443, Os { kind: ConnectionRefused }))"),
       "Can't reach the Kubernetes API server at [fd00::1]:6443: connection refused. Check that the cluster is running "
       "and reachable from this machine."},
      {"address without port", connect_chain(R"(ConnectError("tcp connect error", 10.0.0.5, x))"),
       "Can't reach the Kubernetes API server: connection refused. Check that the cluster is running and reachable "
       "from this machine."},
      {"api message wins",
       ErrorChain{{{"ApiError: forbidden", std::nullopt, "  pods is forbidden  "},
                   {"tcp connect error", IoErrorKind::connection_refused, std::nullopt}},
                  kRefusedV4},
       "pods is forbidden"},
      {"unicode spaces around the api message",
       ErrorChain{{{"ApiError", std::nullopt, "\u3000\u00a0quota exceeded\u2009\n"}}, ""}, "quota exceeded"},
      {"blank api message passed over",
       ErrorChain{{{"client error (Connect)", std::nullopt, "   "}, {"tcp connect error", std::nullopt, std::nullopt}},
                  kRefusedV4},
       "Can't reach the Kubernetes API server at 10.0.0.5:6443: connection refused. Check that the cluster is "
       "running and reachable from this machine."},
      {"repeats collapse",
       ErrorChain{
           {{"a", std::nullopt, std::nullopt}, {"a", std::nullopt, std::nullopt}, {"b", std::nullopt, std::nullopt}},
           ""},
       "a - b"},
      {"non-consecutive repeats stay",
       ErrorChain{
           {{"a", std::nullopt, std::nullopt}, {"b", std::nullopt, std::nullopt}, {"a", std::nullopt, std::nullopt}},
           ""},
       "a - b - a"},
      {"proxy auth first",
       ErrorChain{{{"client error (Connect)", std::nullopt, std::nullopt},
                   {"tunnel error: unsuccessful", std::nullopt, std::nullopt},
                   {"tunnel error: proxy authorization required", std::nullopt, std::nullopt}},
                  ""},
       "The HTTP proxy asked for authorization (407). Check the Proxy Headers for this context in Settings > "
       "Kubeconfig."},
      {"proxy refused",
       ErrorChain{{{"client error (Connect)", std::nullopt, std::nullopt},
                   {"tunnel error: unsuccessful", std::nullopt, std::nullopt}},
                  ""},
       "The HTTP proxy refused to connect to the cluster. If it expects a header (for example an API key), check the "
       "Proxy Headers for this context in Settings > Kubeconfig."},
      {"socks timed out",
       ErrorChain{{{"client error (Connect)", std::nullopt, std::nullopt},
                   {"SOCKS error: failed to create underlying connection", std::nullopt, std::nullopt},
                   {"operation timed out", IoErrorKind::timed_out, std::nullopt}},
                  ""},
       "Can't reach the SOCKS proxy: connection timed out. Is the SSH tunnel or proxy running?"},
      {"tunnel connect",
       ErrorChain{{{"client error (Connect)", std::nullopt, std::nullopt},
                   {"tunnel error: failed to create underlying connection", std::nullopt, std::nullopt},
                   {"tcp connect error", std::nullopt, std::nullopt}},
                  R"(ConnectError("tcp connect error", 127.0.0.1:3128, Os { kind: ConnectionRefused }))"},
       "Can't reach the HTTP proxy at 127.0.0.1:3128: connection refused. Check the proxy-url in the kubeconfig and "
       "that the proxy is running."},
      {"unrecognised given kind beats the diagnostic", connect_chain("kind: TimedOut", IoErrorKind::permission_denied),
       "client error (Connect) - tcp connect error - Connection refused (os error 111)"},
      {"no connect text",
       ErrorChain{{{"request failed", IoErrorKind::connection_refused, std::nullopt}}, "kind: ConnectionRefused"},
       "request failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_chain_message_with_debug(c.chain), c.expected);
  }
}

TEST(ErrorChainMessage, SocksDebugDetailOnlyInDebugMode) {
  const ErrorChain chain{{{"client error (Connect)", std::nullopt, std::nullopt},
                          {"SOCKS error: failed to create underlying connection", std::nullopt, std::nullopt}},
                         "Socks(General)"};
  const auto saved = log::max_level();
  log::set_max_level(log::Level::info);
  EXPECT_EQ(error_chain_message_with_debug(chain),
            "client error (Connect) - SOCKS error: failed to create underlying connection");
  log::set_max_level(log::Level::debug);
  EXPECT_EQ(error_chain_message_with_debug(chain),
            "client error (Connect) - SOCKS error: failed to create underlying connection [debug: Socks(General)]");
  log::set_max_level(saved);
  EXPECT_EQ(root_cause_message(chain), "SOCKS error: failed to create underlying connection");
}

TEST(ProxyEndpointForLog, NeverShowsCredentialsOrPaths) {
  struct Case {
    const char* url;
    const char* expected;
  };
  const Case cases[] = {
      {"http://user:secret@proxy.example:3128/path?q=token", "http://proxy.example:3128"},
      {"https://10.1.2.3", "https://10.1.2.3:443"},
      {"HTTP://Proxy.Example", "http://proxy.example:80"},
      {"socks5://10.1.2.3", "socks5://10.1.2.3"},
      {"socks5h://u:p@[fd00::1]:1080", "socks5h://[fd00::1]:1080"},
      {"  http://proxy:  ", "http://proxy:80"},
      {"socks5://[FD00:0:0::1]:1080", "socks5://[fd00::1]:1080"},
      {"http://pr%6Fxy.example:3128", "http://proxy.example:3128"},
      {"not a url", "<invalid proxy URL>"},
      {"mailto:someone@example.com", "<invalid proxy URL>"},
      // a password with an unescaped '@': the user-info ends at the last one
      {"http://alice:Tr0ub4dor@Horse-Battery@proxy.corp:3128", "http://proxy.corp:3128"},
      {"socks5://alice:Tr0ub4dor@Horse-Battery@proxy.corp:1080", "socks5://proxy.corp:1080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(proxy_endpoint_for_log(c.url), c.expected);
  }
  EXPECT_EQ(proxy_uri_endpoint_for_log("http://10.1.2.3"), "http://10.1.2.3:80");
  EXPECT_EQ(proxy_uri_endpoint_for_log("https://h.example:8443/x"), "https://h.example:8443");
  EXPECT_EQ(proxy_uri_endpoint_for_log("socks5://h:1080"), "socks5://h:1080");
  EXPECT_EQ(proxy_uri_endpoint_for_log("HTTP://h"), "HTTP://h:80");
  EXPECT_EQ(proxy_uri_endpoint_for_log("/only/a/path"), "<invalid proxy URL>");
  EXPECT_EQ(proxy_uri_endpoint_for_log("socks5h://alice:Tr0ub4dor@Horse-Battery@proxy.corp:1080"),
            "socks5h://proxy.corp:1080");
}

}  // namespace
}  // namespace quelmar::utils

#include "kube/client.hpp"

namespace quelmar::utils {
namespace {

TEST(ChainOf, ClientErrorsReadLikeTheirChains) {
  kube::ClientError refused;
  refused.kind = kube::ClientError::Kind::transport;
  refused.text = "failed to send the request";
  refused.transport = net::Error(
      net::ErrorKind::connect, "client error (Connect)",
      {{"tcp connect error", std::nullopt}, {"Connection refused (os error 111)", IoErrorKind::connection_refused}},
      R"(ConnectError("tcp connect error", 10.0.0.5:6443, Os { kind: ConnectionRefused }))");
  EXPECT_EQ(error_chain_message_with_debug(chain_of(refused)),
            "Can't reach the Kubernetes API server at 10.0.0.5:6443: connection refused. Check that the cluster is "
            "running and reachable from this machine.");

  kube::ClientError forbidden;
  forbidden.kind = kube::ClientError::Kind::http;
  forbidden.text = "ApiError: pods is forbidden (Forbidden)";
  forbidden.http_status = 403;
  forbidden.status = kube::Status{"Failure", " pods is forbidden ", "Forbidden", 403, std::nullopt};
  EXPECT_EQ(error_chain_message_with_debug(chain_of(forbidden)), "pods is forbidden");
  EXPECT_EQ(root_cause_message(chain_of(forbidden)), "ApiError: pods is forbidden (Forbidden)");
}

}  // namespace
}  // namespace quelmar::utils
