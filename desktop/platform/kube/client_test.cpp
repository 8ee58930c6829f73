// The request layer against the in-process fake API server: every auth form, lists in the
// server's forms with paging, Status errors, streams, cancellation and the refusals.
#include "kube/client.hpp"
#include "kube/discovery.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "cluster.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "server.hpp"
#include "testing/test_support.hpp"

namespace quelmar::kube {
namespace {

namespace fa = fake_apiserver;
namespace asio = boost::asio;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view table_accept = "application/json;as=Table;v=v1;g=meta.k8s.io,application/json";
constexpr std::string_view metadata_accept =
    "application/json;as=PartialObjectMetadataList;v=v1;g=meta.k8s.io,application/json";

// A temporary folder that also writes files into itself.
using test_support::TempDir;

ClientConfig config_for(const fa::FakeApiServer& server) {
  ClientConfig c;
  c.context_name = "fake";
  c.server.scheme = "https";
  c.server.host = "127.0.0.1";
  c.server.port = server.port();
  c.default_namespace = "default";
  c.ca_pem = server.ca().cert_pem();
  c.connect_timeout = 5s;
  c.read_timeout = 5s;
  return c;
}

ClientConfig with_token(ClientConfig c, const std::string& token) {
  c.auth = AuthKind::token;
  c.token = SecretString(token);
  return c;
}

ResourceRef pods(std::optional<std::string> name = std::nullopt, std::string ns = "default") {
  ResourceRef r;
  r.plural = "pods";
  r.namespace_ = std::move(ns);
  r.name = std::move(name);
  return r;
}

fa::ServerOptions server_options() {
  fa::ServerOptions o;
  o.auth.tokens["tok-alice"] = fa::Identity{"alice", {"devs"}};
  o.auth.tokens["tok-bob"] = fa::Identity{"bob", {}};
  o.auth.basic["basic-user"] = {"basic-pw", fa::Identity{"basic-user", {}}};
  return o;
}

/// A fake server that answers GET of pod "p" and of /version.
void answer_pod(fa::FakeApiServer& server) {
  server.route("GET", "/api/v1/namespaces/default/pods/p",
               [](const fa::RecordedRequest&) { return fa::Reply::json(R"({"kind":"Pod","metadata":{"name":"p"}})"); });
}

class KubeClient : public ::testing::Test {
 protected:
  KubeClient() { rt.start(); }

  template <class F>
  auto run(F make_task) {
    auto future = rt.spawn(std::move(make_task), asio::use_future);
    if (future.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish";
      std::abort();
    }
    return future.get();
  }

  std::shared_ptr<Client> make(ClientConfig config, ClientOptions options = {}) {
    auto client = Client::create(rt.make_strand(), std::move(config), std::move(options));
    EXPECT_TRUE(client) << client.error().text;
    return client ? *client : nullptr;
  }

  KubeCallResult<Json> get(const std::shared_ptr<Client>& client, ResourceRef ref, Query query = {}) {
    return run([&]() -> asio::awaitable<KubeCallResult<Json>> {
      auto r = ref;
      auto q = query;
      co_return co_await client->get(std::move(r), std::move(q));
    });
  }

  KubeCallResult<Json> list(const std::shared_ptr<Client>& client, ResourceRef ref, ListOptions options) {
    return run([&]() -> asio::awaitable<KubeCallResult<Json>> {
      auto r = ref;
      auto o = options;
      co_return co_await client->list(std::move(r), std::move(o));
    });
  }

  KubeCallResult<Json> get_path(const std::shared_ptr<Client>& client, std::string path) {
    return run([&]() -> asio::awaitable<KubeCallResult<Json>> {
      auto p = path;
      co_return co_await client->get_path(std::move(p));
    });
  }

  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
};

TEST_F(KubeClient, EveryAuthFormReachesTheServer) {
  fa::FakeApiServer server(server_options());
  answer_pod(server);
  const auto carol = server.ca().issue_client("carol", {"ops"});
  TempDir dir;
  const std::string cert_file = dir.file("carol.crt", carol.cert_pem);
  const std::string key_file = dir.file("carol.key", carol.key_pem);
  const std::string token_file = dir.file("token", "  tok-bob\n");

  struct Case {
    const char* name;
    std::function<void(ClientConfig&)> set;
    std::string user;
  };
  const std::vector<Case> cases = {
      {"bearer token", [](ClientConfig& c) { c = with_token(c, "tok-alice"); }, "alice"},
      {"basic",
       [](ClientConfig& c) {
         c.auth = AuthKind::basic;
         c.username = "basic-user";
         c.password = SecretString("basic-pw");
       },
       "basic-user"},
      {"token file",
       [&](ClientConfig& c) {
         c.auth = AuthKind::token_file;
         c.token_file = token_file;
       },
       "bob"},
      {"token file wins over the token",
       [&](ClientConfig& c) {
         c = with_token(c, "tok-alice");
         c.token_file = token_file;
       },
       "bob"},
      {"client certificate data",
       [&](ClientConfig& c) {
         c.client_certificate_pem = carol.cert_pem;
         c.client_key_pem = SecretString(carol.key_pem);
       },
       "carol"},
      {"client certificate files",
       [&](ClientConfig& c) {
         c.client_certificate_file = cert_file;
         c.client_key_file = key_file;
       },
       "carol"},
      {"oidc id-token",
       [](ClientConfig& c) {
         c.auth = AuthKind::auth_provider;
         c.auth_provider = AuthProviderConfig{"oidc", {{"id-token", "tok-alice"}, {"client-id", "x"}}, {}};
       },
       "alice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    ClientConfig config = config_for(server);
    c.set(config);
    auto client = make(config);
    ASSERT_TRUE(client);
    auto pod = get(client, pods("p"));
    ASSERT_TRUE(pod) << pod.error().text;
    EXPECT_EQ((*pod)["metadata"]["name"], "p");
    ASSERT_EQ(server.requests().size(), 1u);
    const auto seen = server.requests()[0];
    ASSERT_TRUE(seen.identity);
    EXPECT_EQ(seen.identity->user, c.user);
    EXPECT_EQ(seen.header("Accept"), "application/json");
  }

  // No credentials at all: the server's 401 comes back as its Status.
  auto anonymous = make(config_for(server));
  auto refused = get(anonymous, pods("p"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ClientError::Kind::http);
  EXPECT_EQ(refused.error().http_status, 401u);
}

TEST_F(KubeClient, ImpersonationAndExtraHeadersFromTheKubeconfig) {
  fa::FakeApiServer server(server_options());
  answer_pod(server);
  const std::string kubeconfig = R"(
apiVersion: v1
kind: Config
clusters:
- name: fake
  cluster:
    server: )" + server.url() + R"(
    insecure-skip-tls-verify: true
users:
- name: u
  user:
    token: tok-alice
    as: jane
    as-groups: [admins, "ops team"]
    as-user-extra:
      scopes.example.com/Reason: [audit]
contexts:
- name: c
  context: {cluster: fake, user: u}
current-context: c
)";
  auto parsed = parse_kubeconfig(kubeconfig);
  ASSERT_TRUE(parsed) << parsed.error().message;
  auto config = client_config(*parsed);
  ASSERT_TRUE(config) << config.error().message;
  ClientOptions options;
  options.extra_headers = {{"X-Relay-Check", "1"}};
  auto client = make(*config, options);
  ASSERT_TRUE(get(client, pods("p")));
  const auto seen = server.requests().at(0);
  EXPECT_EQ(seen.header("Authorization"), "Bearer tok-alice");
  EXPECT_EQ(seen.header("Impersonate-User"), "jane");
  EXPECT_EQ(seen.header("X-Relay-Check"), "1");
  std::vector<std::string> groups, extra;
  for (const auto& h : seen.headers) {
    if (h.name == "Impersonate-Group") groups.push_back(h.value);
    if (h.name.rfind("Impersonate-Extra-", 0) == 0) extra.push_back(h.name + "=" + h.value);
  }
  EXPECT_EQ(groups, (std::vector<std::string>{"admins", "ops team"}));
  EXPECT_EQ(extra, (std::vector<std::string>{"Impersonate-Extra-scopes.example.com%2FReason=audit"}));
}

TEST_F(KubeClient, TokenFileIsReadAgainAndItsLastTokenOutlivesTheFile) {
  fa::FakeApiServer server(server_options());
  answer_pod(server);
  TempDir dir;
  ClientConfig config = config_for(server);
  config.auth = AuthKind::token_file;
  config.token_file = dir.file("token", "tok-alice");

  ClientOptions cached;  // the default: kept for a minute
  auto slow = make(config, cached);
  ClientOptions eager;
  eager.token_file_cache = 0ms;
  auto fresh = make(config, eager);

  (void)dir.file("token", "tok-bob\n");
  ASSERT_TRUE(get(slow, pods("p")));
  ASSERT_TRUE(get(fresh, pods("p")));
  std::filesystem::remove((dir / "token").string());
  ASSERT_TRUE(get(fresh, pods("p")));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].identity->user, "alice");
  EXPECT_EQ(seen[1].identity->user, "bob");
  EXPECT_EQ(seen[2].identity->user, "bob");

  // A token file that cannot be read at the start, with no token beside it, is refused.
  auto missing = Client::create(rt.make_strand(), config);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ClientError::Kind::config);
  EXPECT_THAT(missing.error().text, HasSubstr((dir / "token").string()));
}

/// An exec plugin that prints answer-N.json on its Nth run (else answer.json) and counts
/// its runs in a file.
struct ExecPlugin {
  TempDir dir;
  std::string command = dir.file("plugin.sh",
                                 "#!/bin/sh\n"
                                 "dir='" +
                                     (dir / "").string() +
                                     "'\n"
                                     "echo run >> \"$dir/runs\"\n"
                                     "n=$(( $(wc -l < \"$dir/runs\") ))\n"
                                     "if [ -f \"$dir/answer-$n.json\" ]; then cat \"$dir/answer-$n.json\"; "
                                     "else cat \"$dir/answer.json\"; fi\n",
                                 true);

  static std::string credential(Json status) {
    return Json{{"apiVersion", "client.authentication.k8s.io/v1"}, {"kind", "ExecCredential"}, {"status", status}}
        .dump();
  }
  void answer(const std::string& name, Json status) const { (void)dir.file(name, credential(std::move(status))); }
  [[nodiscard]] int runs() const {
    std::ifstream in((dir / "runs").string());
    int n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
  }
  [[nodiscard]] ClientConfig apply(ClientConfig c) const {
    c.auth = AuthKind::exec;
    ExecConfig exec;
    exec.api_version = "client.authentication.k8s.io/v1";
    exec.command = command;
    exec.interactive_mode = ExecInteractiveMode::never;
    c.exec = exec;
    return c;
  }
};

TEST_F(KubeClient, ExecCredentialIsCachedUntilExpiryAndRunsOnceMoreAfterA401) {
  fa::FakeApiServer server(server_options());
  answer_pod(server);
  {
    ExecPlugin plugin;  // first run: a token the server refuses; then a good one, cached
    plugin.answer("answer-1.json", {{"token", "stale"}});
    plugin.answer("answer.json", {{"token", "tok-alice"}});
    auto client = make(plugin.apply(config_for(server)));
    ASSERT_TRUE(get(client, pods("p")));
    ASSERT_TRUE(get(client, pods("p")));
    EXPECT_EQ(plugin.runs(), 2);
    EXPECT_EQ(server.requests().size(), 3u);
  }
  {
    ExecPlugin plugin;  // refused every time: one re-run, then the 401
    plugin.answer("answer.json", {{"token", "never-valid"}});
    auto client = make(plugin.apply(config_for(server)));
    auto refused = get(client, pods("p"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().http_status, 401u);
    EXPECT_EQ(plugin.runs(), 2);
    EXPECT_THAT(refused.error().text, Not(HasSubstr("never-valid")));
  }
  {
    ExecPlugin plugin;  // already expired: every request runs the plugin again
    plugin.answer("answer.json", {{"token", "tok-bob"}, {"expirationTimestamp", "2001-01-01T00:00:00Z"}});
    auto client = make(plugin.apply(config_for(server)));
    ASSERT_TRUE(get(client, pods("p")));
    ASSERT_TRUE(get(client, pods("p")));
    EXPECT_EQ(plugin.runs(), 2);
  }
  {
    ExecPlugin plugin;  // a client certificate from the plugin
    const auto dave = server.ca().issue_client("dave", {});
    plugin.answer("answer.json", {{"clientCertificateData", dave.cert_pem}, {"clientKeyData", dave.key_pem}});
    server.clear_requests();
    auto client = make(plugin.apply(config_for(server)));
    ASSERT_TRUE(get(client, pods("p")));
    EXPECT_EQ(server.requests().at(0).identity->user, "dave");
    EXPECT_FALSE(server.requests().at(0).header("Authorization"));
  }
  {
    ExecPlugin plugin;  // a failing plugin is a credential error; its output stays out of it
    (void)plugin.dir.file("answer.json", "secret-output-xyz");
    auto client = make(plugin.apply(config_for(server)));
    auto failed = get(client, pods("p"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ClientError::Kind::credential);
    EXPECT_THAT(failed.error().text, HasSubstr("getting credentials: "));
    EXPECT_THAT(failed.error().text, Not(HasSubstr("secret-output-xyz")));
  }
}

class FixtureKubeClient : public KubeClient {
 protected:
  FixtureKubeClient() : server(admin()) {
    server.set_fallback(fa::FixtureCluster::handler(fa::FixtureCluster::load(QUELMAR_FAKE_FIXTURE_DIR)));
  }
  static fa::ServerOptions admin() {
    fa::ServerOptions o;
    o.auth.tokens["tok-admin"] = fa::Identity{"admin", {"system:masters"}};
    return o;
  }
  fa::FakeApiServer server;
};

TEST_F(FixtureKubeClient, TableAndMetadataListsPageThroughTheCollection) {
  auto client = make(with_token(config_for(server), "tok-admin"));
  ListOptions first;
  first.form = ListForm::table;
  first.limit = 2;
  auto page1 = list(client, pods(std::nullopt), first);
  ASSERT_TRUE(page1) << page1.error().text;
  EXPECT_EQ((*page1)["kind"], "Table");
  ASSERT_TRUE((*page1)["columnDefinitions"].is_array());
  EXPECT_EQ((*page1)["rows"].size(), 2u);
  const std::string token = (*page1)["metadata"].value("continue", "");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(server.requests().back().header("Accept"), std::string(table_accept));
  EXPECT_EQ(server.requests().back().query_value("limit"), "2");

  ListOptions next = first;
  next.continue_token = token;
  auto page2 = list(client, pods(std::nullopt), next);
  ASSERT_TRUE(page2) << page2.error().text;
  EXPECT_EQ((*page2)["rows"].size(), 2u);
  EXPECT_EQ(server.requests().back().query_value("continue"), token);
  EXPECT_NE((*page1)["rows"][0]["object"]["metadata"]["name"], (*page2)["rows"][0]["object"]["metadata"]["name"]);

  ListOptions meta;
  meta.form = ListForm::metadata_only;
  meta.label_selector = "app=web";
  meta.resource_version = "0";
  auto names = list(client, pods(std::nullopt), meta);
  ASSERT_TRUE(names) << names.error().text;
  EXPECT_EQ((*names)["kind"], "PartialObjectMetadataList");
  ASSERT_EQ((*names)["items"].size(), 1u);
  EXPECT_EQ((*names)["items"][0]["metadata"]["name"], "web-5c9f7d8b6d-x2k4q");
  EXPECT_EQ(server.requests().back().header("Accept"), std::string(metadata_accept));
  EXPECT_EQ(server.requests().back().target,
            "/api/v1/namespaces/default/pods?labelSelector=app%3Dweb&resourceVersion=0");

  ListOptions all;
  all.field_selector = "metadata.namespace=team-a";
  ResourceRef every;
  every.plural = "pods";
  auto full = list(client, every, all);
  ASSERT_TRUE(full) << full.error().text;
  EXPECT_EQ((*full)["kind"], "PodList");
  ASSERT_EQ((*full)["items"].size(), 1u);
  EXPECT_EQ(server.requests().back().header("Accept"), "application/json");
}

TEST_F(FixtureKubeClient, DiscoveryAndAccessReviews) {
  auto client = make(with_token(config_for(server), "tok-admin"));
  auto version = get_path(client, "/version");
  ASSERT_TRUE(version) << version.error().text;
  EXPECT_TRUE((*version)["gitVersion"].is_string());
  auto apps = get_path(client, "/apis/apps/v1");
  ASSERT_TRUE(apps) << apps.error().text;
  EXPECT_EQ((*apps)["kind"], "APIResourceList");

  auto review = run([&]() -> asio::awaitable<KubeCallResult<Json>> {
    ResourceRef ref;
    ref.group = "authorization.k8s.io";
    ref.plural = "selfsubjectaccessreviews";
    Json body = {
        {"apiVersion", "authorization.k8s.io/v1"},
        {"kind", "SelfSubjectAccessReview"},
        {"spec", {{"resourceAttributes", {{"verb", "list"}, {"resource", "pods"}, {"namespace", "default"}}}}}};
    co_return co_await client->create(std::move(ref), std::move(body));
  });
  ASSERT_TRUE(review) << review.error().text;
  EXPECT_EQ((*review)["status"]["allowed"], true);
  const auto posted = server.requests().back();
  EXPECT_EQ(posted.method, "POST");
  EXPECT_EQ(posted.path, "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews");
  EXPECT_EQ(posted.header("Content-Type"), "application/json");
  EXPECT_EQ(Json::parse(posted.body)["spec"]["resourceAttributes"]["verb"], "list");
}

TEST_F(FixtureKubeClient, DiscoverySkipsAGroupVersionThatFailsAndServesTheRest) {
  server.route("GET", "/apis", [](const fa::RecordedRequest&) {
    Json groups = Json::parse(R"([{"name":"apps","versions":[{"groupVersion":"apps/v1","version":"v1"}],
        "preferredVersion":{"groupVersion":"apps/v1","version":"v1"}},
      {"name":"metrics.k8s.io","versions":[{"groupVersion":"metrics.k8s.io/v1beta1","version":"v1beta1"}],
        "preferredVersion":{"groupVersion":"metrics.k8s.io/v1beta1","version":"v1beta1"}}])");
    return fa::Reply::json(Json{{"kind", "APIGroupList"}, {"groups", groups}}.dump());
  });
  server.route("GET", "/apis/metrics.k8s.io/v1beta1", [](const fa::RecordedRequest&) {
    return fa::Reply::status_error(503, "ServiceUnavailable", "the server is currently unable to handle the request");
  });
  auto client = make(with_token(config_for(server), "tok-admin"));
  auto discovery = run([&]() -> asio::awaitable<KubeCallResult<Discovery>> {
    co_return co_await discover_preferred_resources(*client);
  });
  ASSERT_TRUE(discovery) << discovery.error().text;
  std::vector<std::string> served;
  for (const auto& gv : discovery->groups) served.push_back(gv.group + "/" + gv.version);
  EXPECT_EQ(served, (std::vector<std::string>{"/v1", "apps/v1"}));
  ASSERT_EQ(discovery->skipped.size(), 1u);
  EXPECT_EQ(discovery->skipped[0].group_version, "metrics.k8s.io/v1beta1");
  EXPECT_EQ(discovery->skipped[0].error.http_status, 503u);
  for (const auto& r : discovery->groups[0].resources) EXPECT_EQ(r.plural.find('/'), std::string::npos);

  // A failing /apis fails the whole discovery.
  server.route("GET", "/apis",
               [](const fa::RecordedRequest&) { return fa::Reply::status_error(403, "Forbidden", "forbidden"); });
  auto refused = run([&]() -> asio::awaitable<KubeCallResult<Discovery>> {
    co_return co_await discover_preferred_resources(*client);
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().http_status, 403u);
}

TEST_F(FixtureKubeClient, RawTargetsMustArriveEncoded) {
  auto client = make(with_token(config_for(server), "tok-admin"));
  auto get_target = [&](std::string target) {
    return run([&]() -> asio::awaitable<KubeCallResult<Json>> {
      co_return co_await client->get_target_json(target, std::string(table_accept));
    });
  };
  auto page = get_target("/api/v1/namespaces/default/pods?labelSelector=app%3Dweb&limit=10&includeObject=Metadata");
  ASSERT_TRUE(page) << page.error().text;
  EXPECT_EQ((*page)["kind"], "Table");
  EXPECT_EQ(server.requests().back().query_value("labelSelector"), "app=web");
  for (const char* bad : {"/api/v1/pods?labelSelector=a b", "/api/v1/pods?x=1#frag", "/api/v1/../secrets",
                          "/api/v1/pods?x=%zz", "/api/v1/pods?x=a+b"}) {
    SCOPED_TRACE(bad);
    auto refused = get_target(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ClientError::Kind::invalid_request);
  }
}

TEST_F(KubeClient, ErrorAnswersCarryTheServersStatus) {
  fa::FakeApiServer server(server_options());
  server.route("GET", "/api/v1/namespaces/default/pods/forbidden", [](const fa::RecordedRequest&) {
    return fa::Reply::status_error(403, "Forbidden", "pods \"forbidden\" is forbidden: User \"alice\" cannot get");
  });
  server.route("GET", "/api/v1/namespaces/default/pods/expired", [](const fa::RecordedRequest&) {
    return fa::Reply::status_error(410, "Expired", "The provided continue parameter is too old");
  });
  server.route("GET", "/api/v1/namespaces/default/pods/busy", [](const fa::RecordedRequest&) {
    return fa::Reply::json(
        R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"too many requests","reason":"TooManyRequests","code":429,"details":{"retryAfterSeconds":7}})",
        429);
  });
  server.route("GET", "/api/v1/namespaces/default/pods/down", [](const fa::RecordedRequest&) {
    fa::Reply r = fa::Reply::text("<html>upstream tok-alice</html>", 503);
    r.headers.push_back({"Retry-After", "12"});
    return r;
  });
  server.route("GET", "/api/v1/namespaces/default/pods/garbled",
               [](const fa::RecordedRequest&) { return fa::Reply::text("not json"); });
  auto client = make(with_token(config_for(server), "tok-alice"));

  struct Case {
    std::string name;
    unsigned code;
    std::string reason;
    std::string message;
    std::optional<std::chrono::seconds> retry_after;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"forbidden", 403, "Forbidden", "pods \"forbidden\" is forbidden: User \"alice\" cannot get", std::nullopt,
       "ApiError: pods \"forbidden\" is forbidden: User \"alice\" cannot get (Forbidden)"},
      {"missing", 404, "NotFound", "", std::nullopt, ""},
      {"expired", 410, "Expired", "The provided continue parameter is too old", std::nullopt,
       "ApiError: The provided continue parameter is too old (Expired)"},
      {"busy", 429, "TooManyRequests", "too many requests", 7s, "ApiError: too many requests (TooManyRequests)"},
      {"down", 503, "ServiceUnavailable", "", 12s,
       "ApiError: the server answered with HTTP status 503 (ServiceUnavailable)"},
  };
  server.route("GET", "/api/v1/namespaces/default/pods/missing", [](const fa::RecordedRequest&) {
    return fa::Reply::status_error(404, "NotFound", "pods \"missing\" not found");
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = get(client, pods(c.name));
    ASSERT_FALSE(r);
    const ClientError& e = r.error();
    EXPECT_EQ(e.kind, ClientError::Kind::http);
    EXPECT_EQ(e.http_status, c.code);
    ASSERT_TRUE(e.status);
    EXPECT_EQ(e.status->code, static_cast<int>(c.code));
    EXPECT_EQ(e.status->reason, c.reason);
    EXPECT_EQ(e.status->retry_after, c.retry_after);
    if (!c.message.empty()) {
      EXPECT_EQ(e.status->message, c.message);
    }
    if (!c.text.empty()) {
      EXPECT_EQ(e.text, c.text);
    }
    EXPECT_FALSE(e.transport);
    EXPECT_THAT(e.text, Not(HasSubstr("tok-alice")));
  }
  auto garbled = get(client, pods("garbled"));
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().kind, ClientError::Kind::decode);
}

TEST_F(KubeClient, SegmentsAndQueryValuesAreEncodedAndDotSegmentsRefused) {
  fa::FakeApiServer server(server_options());
  server.route("GET", "*", [](const fa::RecordedRequest&) { return fa::Reply::json("{}"); });
  ClientConfig config = with_token(config_for(server), "tok-alice");
  config.server.base_path = "/k8s";
  auto client = make(config);

  ResourceRef odd = pods("a b+c/d", "n%s");
  odd.subresource = "log";
  ASSERT_TRUE(get(client, odd, Query{{"container", "x+y z&w=v"}}));
  EXPECT_EQ(server.requests().back().target,
            "/k8s/api/v1/namespaces/n%25s/pods/a%20b%2Bc%2Fd/log?container=x%2By%20z%26w%3Dv");

  ListOptions selectors;
  selectors.label_selector = "tier in (a+b, c)";
  selectors.field_selector = "spec.nodeName=n+1";
  selectors.continue_token = "eyJ2Ijoi+/=";
  ASSERT_TRUE(list(client, pods(std::nullopt), selectors));
  EXPECT_EQ(server.requests().back().target,
            "/k8s/api/v1/namespaces/default/pods?labelSelector=tier%20in%20%28a%2Bb%2C%20c%29"
            "&fieldSelector=spec.nodeName%3Dn%2B1&continue=eyJ2Ijoi%2B%2F%3D");

  const std::size_t sent = server.requests().size();
  for (const auto& bad : {pods(".."), pods("."), pods(""), pods("p", ".."), pods("p", "")}) {
    auto r = get(client, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ClientError::Kind::invalid_request);
  }
  for (const char* bad : {"/api/../secrets", "/api//v1", "api", "/version?x=1", "/a b", "/%zz", "/"}) {
    SCOPED_TRACE(bad);
    auto r = get_path(client, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ClientError::Kind::invalid_request);
  }
  EXPECT_EQ(server.requests().size(), sent);
  ASSERT_TRUE(get_path(client, "/apis/metrics.k8s.io/v1beta1"));
  EXPECT_EQ(server.requests().back().target, "/k8s/apis/metrics.k8s.io/v1beta1");
}

/// Reads a stream to its end, or until it fails.
asio::awaitable<std::pair<std::vector<std::string>, std::optional<ClientError>>> drain(TextStream& stream) {
  std::vector<std::string> pieces;
  for (;;) {
    auto piece = co_await stream.next();
    if (!piece) co_return std::make_pair(pieces, std::optional<ClientError>(piece.error()));
    if (!*piece) co_return std::make_pair(pieces, std::optional<ClientError>());
    pieces.push_back(**piece);
  }
}

TEST_F(KubeClient, LogStreamsArriveInPiecesAndFollowedOnesHaveNoReadTimeout) {
  fa::FakeApiServer server(server_options());
  auto feed = std::make_shared<fa::ChunkFeed>();
  server.route("GET", "/api/v1/namespaces/default/pods/web/log", [feed](const fa::RecordedRequest&) {
    fa::Reply r = fa::Reply::text("line 1\n");
    r.stream = feed;
    return r;
  });
  ClientConfig config = with_token(config_for(server), "tok-alice");
  config.read_timeout = 1s;
  auto client = make(config);

  auto follow = [&](bool no_read_timeout) {
    return run(
        [&, no_read_timeout]() -> asio::awaitable<std::pair<std::vector<std::string>, std::optional<ClientError>>> {
          ResourceRef ref = pods("web");
          ref.subresource = "log";
          Query query{{"follow", "true"}};
          auto stream = co_await client->stream_text(std::move(ref), std::move(query), no_read_timeout);
          if (!stream) co_return std::make_pair(std::vector<std::string>{}, std::optional<ClientError>(stream.error()));
          co_return co_await drain(**stream);
        });
  };
  // A line that comes later than the read time-out: only the followed stream waits for it.
  std::thread feeder([feed] {
    std::this_thread::sleep_for(1500ms);
    feed->push("line 2\n");
    feed->close();
  });
  auto followed = follow(true);
  feeder.join();
  ASSERT_FALSE(followed.second) << followed.second->text;
  std::string text;
  for (const auto& p : followed.first) text += p;
  EXPECT_EQ(text, "line 1\nline 2\n");

  auto quiet = std::make_shared<fa::ChunkFeed>();
  server.route("GET", "/api/v1/namespaces/default/pods/web/log", [quiet](const fa::RecordedRequest&) {
    fa::Reply r = fa::Reply::text("line 1\n");
    r.stream = quiet;
    return r;
  });
  auto timed_out = follow(false);
  ASSERT_TRUE(timed_out.second);
  EXPECT_EQ(timed_out.second->kind, ClientError::Kind::transport);
  ASSERT_TRUE(timed_out.second->transport);
  EXPECT_EQ(timed_out.second->transport->kind(), net::ErrorKind::timed_out);
  quiet->close();

  server.route("GET", "/api/v1/namespaces/default/pods/web/log", [](const fa::RecordedRequest&) {
    return fa::Reply::status_error(400, "BadRequest", "container \"x\" is not valid for pod \"web\"");
  });
  auto refused = follow(true);
  ASSERT_TRUE(refused.second);
  EXPECT_EQ(refused.second->kind, ClientError::Kind::http);
  EXPECT_EQ(refused.second->status->message, "container \"x\" is not valid for pod \"web\"");
  EXPECT_EQ(server.requests().back().query_value("follow"), "true");
}

TEST_F(KubeClient, CancellationAndTimeoutsCloseTheConnection) {
  fa::FakeApiServer server(server_options());
  auto gate = std::make_shared<fa::Gate>();
  server.route("GET", "/api/v1/namespaces/default/pods/slow", [gate](const fa::RecordedRequest&) {
    fa::Reply r = fa::Reply::json("{}");
    r.delay = gate;
    return r;
  });
  auto client = make(with_token(config_for(server), "tok-alice"));

  // Cancelled through the task's cancellation slot.
  asio::cancellation_signal stop;
  auto strand = rt.make_strand();
  auto task = [&]() -> asio::awaitable<KubeCallResult<Json>> {
    ResourceRef ref = pods("slow");
    Query query;
    co_return co_await client->get(std::move(ref), std::move(query));
  };
  auto future = asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  ASSERT_TRUE(server.wait_for_requests(1, 5s));
  asio::post(strand, [&] { stop.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto cancelled = future.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, ClientError::Kind::cancelled);
  EXPECT_TRUE(server.wait_for_abandoned(1, 5s));

  // A lost race against a time-out.
  auto raced = run([&]() -> asio::awaitable<bool> {
    ResourceRef ref = pods("slow");
    Query query;
    auto step = client->get(std::move(ref), std::move(query));
    auto outcome = co_await runtime::with_timeout(std::move(step), 200ms);
    co_return !outcome.has_value();
  });
  EXPECT_TRUE(raced);
  EXPECT_TRUE(server.wait_for_abandoned(2, 5s));

  // The read time-out of the configuration.
  ClientConfig impatient = with_token(config_for(server), "tok-alice");
  impatient.read_timeout = 1s;
  auto timed_out = get(make(impatient), pods("slow"));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, ClientError::Kind::transport);
  EXPECT_EQ(timed_out.error().transport->kind(), net::ErrorKind::timed_out);
  gate->release();
}

TEST_F(KubeClient, UnusableConfigurationsAreRefusedWithoutTheirSecrets) {
  fa::FakeApiServer server(server_options());
  const auto carol = server.ca().issue_client("carol", {});
  const auto other = server.ca().issue_client("other", {});
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void(ClientConfig&)> set;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"missing CA file",
       [&](ClientConfig& c) {
         c.ca_pem.reset();
         c.ca_file = (dir / "nope.crt").string();
       },
       "failed to read the certificate authority file '" + (dir / "nope.crt").string() +
           "': No such file or directory"},
      {"CA without certificates", [](ClientConfig& c) { c.ca_pem = "hello"; },
       "the certificate authority holds no PEM certificate"},
      {"certificate without key", [&](ClientConfig& c) { c.client_certificate_pem = carol.cert_pem; },
       "a client certificate needs both the certificate and its key"},
      {"key of another certificate",
       [&](ClientConfig& c) {
         c.client_certificate_pem = carol.cert_pem;
         c.client_key_pem = SecretString(other.key_pem);
       },
       "the client key does not match the client certificate"},
      {"garbage key",
       [&](ClientConfig& c) {
         c.client_certificate_pem = carol.cert_pem;
         c.client_key_pem = SecretString("S3CRET-key-material");
       },
       "the client key is not a PEM private key"},
      {"bad proxy escape",
       [](ClientConfig& c) { c.proxy = parse_proxy_url("http://u:S3CRET%zz@127.0.0.1:3128").value(); },
       "the proxy-url has an invalid escape in its password"},
      {"unsupported auth provider",
       [](ClientConfig& c) {
         c.auth = AuthKind::auth_provider;
         c.auth_provider = AuthProviderConfig{"gcp", {{"access-token", "S3CRET"}}, {}};
       },
       "the auth provider 'gcp' is not supported; use an exec credential plugin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientConfig config = config_for(server);
    c.set(config);
    auto client = Client::create(rt.make_strand(), config);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind, ClientError::Kind::config);
    EXPECT_EQ(client.error().text, c.text);
    EXPECT_THAT(client.error().text, Not(HasSubstr("S3CRET")));
  }
}

}  // namespace
}  // namespace quelmar::kube
