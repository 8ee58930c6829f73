/*
 * Exercises run_exec_plugin and ExecCredentialCache with real shell scripts in a temporary
 * directory. A test writes a script, builds a ClientConfig that names it and runs it; arguments,
 * environment and number of starts are then checked from files the script itself left behind.
 * Failure cases check the error text, and also that plugin output stays out of it. The scripts of
 * one test share one path and one run log, which the cache test's running totals depend on.
 */
#include "kube/exec_credential.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include "testing/test_support.hpp"

namespace quelmar::kube {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ExecPlugin : public ::testing::Test {
 protected:
  // A plugin script; it appends one line to `runs` on every start.
  std::string plugin(const std::string& body) {
    // The path is the same on each call, so a second script replaces the first, and a config built
    // earlier would then run the new body.
    const auto path = m_dir / "plugin.sh";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // script before it is started; Linux refuses to execute a file still open for writing.
    std::ofstream(path) << "#!/bin/sh\necho run >> " << (m_dir / "runs").string() << "\n" << body << "\n";
    ::chmod(path.c_str(), 0700);
    return path.string();
  }
  int runs() const {
    // Before the first start there is no file; the stream then fails at once and the count is 0.
    std::ifstream in(m_dir / "runs");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(m_dir / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  ClientConfig config(const std::string& command, std::string api = "client.authentication.k8s.io/v1",
                      std::optional<ExecInteractiveMode> mode = ExecInteractiveMode::never) const {
    ClientConfig c;
    c.server = ServerUrl{"https", "10.0.0.5", 6443, ""};
    ExecConfig e;
    e.api_version = std::move(api);
    e.command = command;
    // The space in the second argument would show up as an extra line in `args` if the command
    // were split by a shell.
    e.args = std::vector<std::string>{"get-token", "--cluster=a b"};
    e.env = std::vector<StringPairs>{{{"name", "PLUGIN_MODE"}, {"value", "test"}}};
    e.interactive_mode = mode;
    c.exec = e;
    return c;
  }
  test_support::TempDir m_tmp;
  // Initialised from m_tmp, so it has to stay declared after it.
  fs::path m_dir = m_tmp.path();
};

constexpr const char* ok_v1 =
    R"(printf '%s' '{"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"tok-123"}}')";

TEST_F(ExecPlugin, RunsWithArgsEnvironmentAndExecInfo) {
  // printf repeats its format for each argument, giving one line per argument. The three captures
  // go to files, so ok_v1 is all that reaches standard output.
  auto c = config(plugin(std::string("printf '%s\\n' \"$@\" > ") + (m_dir / "args").string() + "\n" +
                         "printf '%s' \"$PLUGIN_MODE\" > " + (m_dir / "env").string() + "\n" +
                         "printf '%s' \"$KUBERNETES_EXEC_INFO\" > " + (m_dir / "info").string() + "\n" + ok_v1));
  c.exec->provide_cluster_info = true;
  // These three bytes appear in the expected JSON as base64: PEM becomes UEVN.
  c.ca_pem = "PEM";
  auto cred = run_exec_plugin(c);
  ASSERT_TRUE(cred) << cred.error().message;
  EXPECT_EQ(cred->token->expose(), "tok-123");
  EXPECT_EQ(read("args"), "get-token\n--cluster=a b\n");
  EXPECT_EQ(read("env"), "test");
  EXPECT_EQ(
      read("info"),
      R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","spec":{"cluster":{"server":"https://10.0.0.5:6443","certificate-authority-data":"UEVN"},"interactive":false}})");
}

TEST_F(ExecPlugin, RefusalsAndBrokenOutput) {
  struct Case {
    const char* name;
    std::string body;
    std::string api;
    std::optional<ExecInteractiveMode> mode;
    std::string error;
  };
  const std::string v1 = "client.authentication.k8s.io/v1";
  const Case cases[] = {
      {"version mismatch",
       R"(printf '%s' '{"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":{"token":"x"}}')",
       v1, ExecInteractiveMode::never,
       "exec plugin is configured to use API version client.authentication.k8s.io/v1, plugin returned version "
       "client.authentication.k8s.io/v1beta1"},
      {"no status", R"(printf '%s' '{"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential"}')", v1,
       ExecInteractiveMode::never, "exec plugin didn't return a status field"},
      {"no credential",
       R"(printf '%s' '{"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{}}')", v1,
       ExecInteractiveMode::never, "exec plugin didn't return a token or cert/key pair"},
      {"not json", "echo secret-token-in-garbage", v1, ExecInteractiveMode::never, ""},
      {"exit code", "echo token-on-stderr >&2; exit 3", v1, ExecInteractiveMode::never, ""},
      {"v1 needs a mode", ok_v1, v1, std::nullopt,
       "exec plugin: interactiveMode must be specified for client.authentication.k8s.io/v1"},
      {"always needs a terminal", ok_v1, v1, ExecInteractiveMode::always,
       "exec plugin cannot support interactive mode: standard input is not a terminal"},
      {"old api", ok_v1, "client.authentication.k8s.io/v1alpha1", ExecInteractiveMode::never,
       "exec plugin: invalid apiVersion \"client.authentication.k8s.io/v1alpha1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_exec_plugin(config(plugin(c.body), c.api, c.mode));
    ASSERT_FALSE(r);
    // An empty `error` leaves the wording open: only the failure and the absence of plugin output
    // are checked.
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message, c.error);
    }
    // Nothing the plugin printed reaches the error.
    EXPECT_EQ(r.error().message.find("secret-token"), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().message.find("token-on-stderr"), std::string::npos) << r.error().message;
  }
}

TEST_F(ExecPlugin, MissingCommandShowsTheInstallHint) {
  auto c = config((m_dir / "no-such-plugin").string());
  c.exec->install_hint = "Install it with: apt install the-plugin";
  auto r = run_exec_plugin(c);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("not found"), std::string::npos) << r.error().message;
  EXPECT_NE(r.error().message.find("apt install the-plugin"), std::string::npos);
}

TEST_F(ExecPlugin, APluginThatNeverEndsIsGivenUp) {
  const auto started = std::chrono::steady_clock::now();
  // The script would take 30 s and the limit is 300 ms; the 5 s bound below leaves room for a slow
  // machine yet still shows that the sleep was cut short.
  auto r = run_exec_plugin(config(plugin("sleep 30")), {false, 300ms});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("did not finish"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(ExecPlugin, CacheKeepsTheCredentialUntilItExpires) {
  auto lasting = config(plugin(
      R"(printf '%s' '{"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"t","expirationTimestamp":"2999-01-01T00:00:00Z"}}')"));
  ExecCredentialCache cache;
  ASSERT_TRUE(cache.get(lasting));
  ASSERT_TRUE(cache.get(lasting));
  EXPECT_EQ(runs(), 1);
  cache.invalidate();
  ASSERT_TRUE(cache.get(lasting));
  EXPECT_EQ(runs(), 2);

  auto expired = config(plugin(
      R"(printf '%s' '{"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"t","expirationTimestamp":"2000-01-01T00:00:00+01:00"}}')"));
  // A new cache, so the lasting credential cannot answer. The expiry is 1999-12-31T23:00:00Z once
  // its +01:00 offset is applied.
  ExecCredentialCache short_lived;
  ASSERT_TRUE(short_lived.get(expired));
  ASSERT_TRUE(short_lived.get(expired));
  // The log still holds the 2 earlier starts, and both calls here started the plugin: 2 + 2 = 4.
  // An expired credential is returned to the caller but not reused.
  EXPECT_EQ(runs(), 4);
}

}  // namespace
}  // namespace quelmar::kube
