#include "kube/client_config.hpp"

#include <gtest/gtest.h>

namespace quelmar::kube {
namespace {

// base64 of "-----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----\n"
constexpr const char* ca_b64 = "LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCkNBCi0tLS0tRU5EIENFUlRJRklDQVRFLS0tLS0K";
constexpr const char* ca_pem = "-----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----\n";

Kubeconfig sample() {
  const std::string text = std::string(
                               "current-context: exec\n"
                               "clusters:\n"
                               "- name: main\n"
                               "  cluster:\n"
                               "    server: https://api.example.test:6443/\n"
                               "    certificate-authority: certs/ca.crt\n"
                               "    tls-server-name: kubernetes\n"
                               "    proxy-url: socks5://quelmar:tok:en@127.0.0.1:40123\n"
                               "    extensions:\n"
                               "    - name: client.authentication.k8s.io/exec\n"
                               "      extension: {audience: main}\n"
                               "- name: inline\n"
                               "  cluster:\n"
                               "    server: http://[fd00::1]/base\n"
                               "    certificate-authority: ignored.crt\n"
                               "    certificate-authority-data: ") +
                           ca_b64 +
                           "\n"
                           "    insecure-skip-tls-verify: true\n"
                           "    disable-compression: true\n"
                           "users:\n"
                           "- name: exec\n"
                           "  user:\n"
                           "    exec: {command: ./bin/plugin, args: [a], interactiveMode: Never}\n"
                           "- name: certs\n"
                           "  user:\n"
                           "    client-certificate: certs/client.crt\n"
                           "    client-key: certs/client.key\n"
                           "    as: jane\n"
                           "    as-uid: \"42\"\n"
                           "    as-groups: [dev, ops]\n"
                           "    as-user-extra: {reason: [on call], \"scope%x\": [a]}\n"
                           "- name: inline-certs\n"
                           "  user:\n"
                           "    client-certificate-data: " +
                           ca_b64 +
                           "\n"
                           "    client-key-data: " +
                           ca_b64 +
                           "\n"
                           "    tokenFile: token\n"
                           "- name: token\n"
                           "  user: {token: the-token, tokenFile: ignored, exec: {command: x}}\n"
                           "- name: basic\n"
                           "  user: {username: admin, password: the-password, token: the-token}\n"
                           "- name: provider\n"
                           "  user: {auth-provider: {name: oidc, config: {id-token: x}}, username: a, password: b}\n"
                           "- name: empty\n"
                           "contexts:\n"
                           "- {name: exec, context: {cluster: main, user: exec, namespace: team}}\n"
                           "- {name: certs, context: {cluster: main, user: certs, namespace: \"\"}}\n"
                           "- {name: inline, context: {cluster: inline, user: inline-certs}}\n"
                           "- {name: token, context: {cluster: main, user: token}}\n"
                           "- {name: basic, context: {cluster: main, user: basic}}\n"
                           "- {name: provider, context: {cluster: main, user: provider}}\n"
                           "- {name: anonymous, context: {cluster: main}}\n"
                           "- {name: empty-user, context: {cluster: main, user: empty}}\n";
  auto config = parse_kubeconfig(text, "/home/u/.kube");
  EXPECT_TRUE(config) << config.error().message;
  return config ? *config : Kubeconfig{};
}

ClientConfig derive(const Kubeconfig& config, const char* context) {
  auto r = client_config(config, ClientConfigOptions{context, std::nullopt, std::nullopt});
  EXPECT_TRUE(r) << r.error().message;
  return r ? std::move(*r) : ClientConfig{};
}

TEST(ClientConfig, CurrentContextWithExecPluginProxyAndFiles) {
  auto r = client_config(sample());
  ASSERT_TRUE(r) << r.error().message;
  const ClientConfig& c = *r;
  EXPECT_EQ(c.context_name, "exec");
  EXPECT_EQ(c.server.text(), "https://api.example.test:6443");
  EXPECT_EQ(c.server.base_path, "");
  EXPECT_EQ(c.default_namespace, "team");
  EXPECT_EQ(c.ca_file, "/home/u/.kube/certs/ca.crt");
  EXPECT_FALSE(c.ca_pem);
  EXPECT_EQ(c.tls_server_name, "kubernetes");
  EXPECT_FALSE(c.insecure_skip_tls_verify);
  ASSERT_TRUE(c.proxy);
  EXPECT_EQ(c.proxy->scheme, ProxyScheme::socks5);
  EXPECT_EQ(c.proxy->host, "127.0.0.1");
  EXPECT_EQ(c.proxy->port, 40123);
  EXPECT_EQ(c.proxy->username, "quelmar");
  EXPECT_EQ(c.proxy->password->expose(), "tok:en");
  EXPECT_EQ(c.proxy->endpoint_for_log(), "socks5://127.0.0.1:40123");
  EXPECT_EQ(c.auth, AuthKind::exec);
  ASSERT_TRUE(c.exec);
  EXPECT_EQ(c.exec->command, "/home/u/.kube/bin/plugin");
  EXPECT_EQ(c.exec->interactive_mode, ExecInteractiveMode::never);
  ASSERT_TRUE(c.exec_cluster_config);
  EXPECT_EQ(*c.exec_cluster_config->mapping()->find("audience")->as_string(), "main");
  EXPECT_EQ(c.connect_timeout, std::chrono::seconds(30));
  EXPECT_EQ(c.read_timeout, std::chrono::seconds(295));
  EXPECT_EQ(c.write_timeout, std::chrono::seconds(295));
}

TEST(ClientConfig, EachAuthenticationForm) {
  const Kubeconfig config = sample();
  struct Case {
    const char* context;
    AuthKind auth;
  };
  const Case cases[] = {
      {"exec", AuthKind::exec},      {"certs", AuthKind::none},      {"inline", AuthKind::token_file},
      {"token", AuthKind::token},    {"basic", AuthKind::basic},     {"provider", AuthKind::auth_provider},
      {"anonymous", AuthKind::none}, {"empty-user", AuthKind::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context);
    EXPECT_EQ(derive(config, c.context).auth, c.auth);
  }

  const ClientConfig certs = derive(config, "certs");
  EXPECT_EQ(certs.default_namespace, "default");
  EXPECT_EQ(certs.client_certificate_file, "/home/u/.kube/certs/client.crt");
  EXPECT_EQ(certs.client_key_file, "/home/u/.kube/certs/client.key");
  EXPECT_EQ(certs.headers, (std::vector<std::pair<std::string, std::string>>{
                               {"Impersonate-User", "jane"},
                               {"Impersonate-Uid", "42"},
                               {"Impersonate-Group", "dev"},
                               {"Impersonate-Group", "ops"},
                               {"Impersonate-Extra-reason", "on call"},
                               {"Impersonate-Extra-scope%25x", "a"},
                           }));

  const ClientConfig inline_certs = derive(config, "inline");
  EXPECT_EQ(inline_certs.server.scheme, "http");
  EXPECT_EQ(inline_certs.server.host, "fd00::1");
  EXPECT_EQ(inline_certs.server.port, 80);
  EXPECT_EQ(inline_certs.server.text(), "http://[fd00::1]:80/base");
  EXPECT_EQ(inline_certs.ca_pem, ca_pem);
  EXPECT_FALSE(inline_certs.ca_file);
  EXPECT_TRUE(inline_certs.insecure_skip_tls_verify);
  EXPECT_TRUE(inline_certs.disable_compression);
  EXPECT_FALSE(inline_certs.proxy);
  EXPECT_EQ(inline_certs.client_certificate_pem, ca_pem);
  EXPECT_EQ(inline_certs.client_key_pem->expose(), ca_pem);
  EXPECT_EQ(inline_certs.token_file, "/home/u/.kube/token");

  const ClientConfig token = derive(config, "token");
  EXPECT_EQ(token.token->expose(), "the-token");
  const ClientConfig basic = derive(config, "basic");
  EXPECT_EQ(basic.username, "admin");
  EXPECT_EQ(basic.password->expose(), "the-password");
  EXPECT_EQ(derive(config, "provider").auth_provider->name, "oidc");
}

TEST(ClientConfig, OptionsOverrideClusterAndUser) {
  auto r = client_config(sample(), ClientConfigOptions{"exec", "inline", "basic"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->cluster_name, "inline");
  EXPECT_EQ(r->server.host, "fd00::1");
  EXPECT_EQ(r->user_name, "basic");
  EXPECT_EQ(r->auth, AuthKind::basic);
  EXPECT_EQ(r->default_namespace, "team");
}

TEST(ClientConfig, ErrorsNameTheEntryButNeverASecret) {
  struct Case {
    std::string yaml;
    std::optional<std::string> context;
    std::string message;
  };
  const std::string main_cluster = "clusters:\n- {name: c, cluster: {server: 'https://a'}}\n";
  const Case cases[] = {
      {main_cluster, std::nullopt, "the kubeconfig has no current context and no context was named"},
      {"current-context: \"\"\n" + main_cluster, std::nullopt,
       "the kubeconfig has no current context and no context was named"},
      {main_cluster, "missing", "context 'missing' was not found in the kubeconfig"},
      {main_cluster + "contexts:\n- name: x\n", "x", "context 'x' has no details"},
      {main_cluster + "contexts:\n- {name: x, context: {user: u}}\n", "x", "context 'x' names no cluster"},
      {main_cluster + "contexts:\n- {name: x, context: {cluster: other}}\n", "x",
       "cluster 'other' was not found in the kubeconfig"},
      {"clusters:\n- {name: c, cluster: {}}\ncontexts:\n- {name: x, context: {cluster: c}}\n", "x",
       "cluster 'c' has no server"},
      {"clusters:\n- {name: c, cluster: {server: 'ftp://a'}}\ncontexts:\n- {name: x, context: {cluster: c}}\n", "x",
       "the server URL of cluster 'c' is not a valid http or https URL"},
      {"clusters:\n- {name: c, cluster: {server: 'https://a:99999'}}\ncontexts:\n- {name: x, context: {cluster: c}}\n",
       "x", "the server URL of cluster 'c' is not a valid http or https URL"},
      {"clusters:\n- {name: c, cluster: {server: 'https://u:secret-pw@a'}}\n"
       "contexts:\n- {name: x, context: {cluster: c}}\n",
       "x", "the server URL of cluster 'c' must not carry a user name or password"},
      {"clusters:\n- {name: c, cluster: {server: 'https://a', proxy-url: 'ftp://u:secret-pw@p'}}\n"
       "contexts:\n- {name: x, context: {cluster: c}}\n",
       "x", "the proxy-url of cluster 'c' has an unsupported scheme (expected http, https, socks5 or socks5h)"},
      {"clusters:\n- {name: c, cluster: {server: 'https://a', proxy-url: 'http://u:secret-pw@'}}\n"
       "contexts:\n- {name: x, context: {cluster: c}}\n",
       "x", "the proxy-url of cluster 'c' is not a valid URL"},
      {"clusters:\n- {name: c, cluster: {server: 'https://a', certificate-authority-data: '%%%'}}\n"
       "contexts:\n- {name: x, context: {cluster: c}}\n",
       "x", "certificate-authority-data of cluster 'c' is not valid base64"},
      {main_cluster + "contexts:\n- {name: x, context: {cluster: c, user: u}}\n", "x",
       "user 'u' was not found in the kubeconfig"},
      {main_cluster + "users:\n- {name: u, user: {client-key-data: 'secret-key!'}}\n"
                      "contexts:\n- {name: x, context: {cluster: c, user: u}}\n",
       "x", "client-key-data of user 'u' is not valid base64"},
      {main_cluster + "users:\n- {name: u, user: {as: \"jane\\r\\nX-Evil: 1\"}}\n"
                      "contexts:\n- {name: x, context: {cluster: c, user: u}}\n",
       "x", "the impersonation settings of user 'u' contain a control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto config = parse_kubeconfig(c.yaml);
    ASSERT_TRUE(config) << config.error().message;
    auto r = client_config(*config, ClientConfigOptions{c.context, std::nullopt, std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().message.find("secret"), std::string::npos);
  }
}

TEST(ProxyUrl, ParsesEachSchemeWithItsDefaultPort) {
  struct Case {
    const char* url;
    ProxyScheme scheme;
    const char* host;
    std::uint16_t port;
    std::optional<std::string> user;
    std::optional<std::string> password;
  };
  const Case cases[] = {
      {"http://proxy.example.test:3128", ProxyScheme::http, "proxy.example.test", 3128, std::nullopt, std::nullopt},
      {"HTTP://proxy/", ProxyScheme::http, "proxy", 80, std::nullopt, std::nullopt},
      {"https://[::1]", ProxyScheme::https, "::1", 443, std::nullopt, std::nullopt},
      {"socks5://u:p%40ss@10.0.0.1", ProxyScheme::socks5, "10.0.0.1", 1080, "u", "p%40ss"},
      {"socks5h://user@bastion:1081", ProxyScheme::socks5h, "bastion", 1081, "user", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = parse_proxy_url(c.url);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->scheme, c.scheme);
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->username, c.user);
    EXPECT_EQ(r->password ? std::optional<std::string>(std::string(r->password->expose())) : std::nullopt, c.password);
    EXPECT_EQ(r->url.expose(), c.url);
    EXPECT_EQ(r->endpoint_for_log().find('@'), std::string::npos);
  }
}

}  // namespace
}  // namespace quelmar::kube
