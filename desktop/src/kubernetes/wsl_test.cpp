/*
 * Checks the name rule, the UNC form, the exec rewrite and the resolve command against literal
 * expected results. Most of it calls the functions directly; the last test goes through a registry
 * and a harness, so argument reading and JSON encoding are covered too. The platform-bound lookups
 * are expected to fail or to return their input.
 */
#include "kubernetes/wsl.hpp"

#include <gtest/gtest.h>

#include "testing/command_harness.hpp"

namespace quelmar::wsl {
namespace {

// Expects the exact message, so a name that breaks two rules also fixes the order in which they
// are checked.
TEST(WslDistribution, NameRule) {
  struct Case {
    std::string name;
    const char* error;  // nullptr: valid
  };
  // Exactly at the limit, which is inclusive; the case with 101 letters is the first length
  // refused.
  const std::string long_ok(100, 'a');
  // Two entries break two rules at once. A hundred letters plus "/" is 101 characters and reports
  // the length, not the slash; "a..b/" reports the slash, not the dots. A single "." passes
  // because only two in a row are refused.
  const Case cases[] = {
      {"Ubuntu-22.04", nullptr},
      {"Debian_12", nullptr},
      {"My Distro", nullptr},
      {".", nullptr},
      {"a.b.c", nullptr},
      {"Ubuntu\xc3\xa9", nullptr},                            // accented Latin
      {"\xd0\xa3\xd0\xb1\xd1\x83\xd0\xbd\xd1\x82", nullptr},  // Cyrillic
      {"\xe6\x97\xa5\xe6\x9c\xac", nullptr},                  // CJK
      {long_ok, nullptr},
      {"", "WSL distribution name must not be empty"},
      {std::string(101, 'a'),
       "WSL distribution name "
       "'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa' "
       "exceeds 100 characters"},
      {std::string(100, 'a') + "/",
       "WSL distribution name "
       "'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/' "
       "exceeds 100 characters"},
      {"a/b", "Invalid WSL distribution name 'a/b': only alphanumeric, hyphen, underscore, dot, and space are allowed"},
      {"a\\b",
       "Invalid WSL distribution name 'a\\b': only alphanumeric, hyphen, underscore, dot, and space are allowed"},
      {"c:", "Invalid WSL distribution name 'c:': only alphanumeric, hyphen, underscore, dot, and space are allowed"},
      {"a..b/",
       "Invalid WSL distribution name 'a..b/': only alphanumeric, hyphen, underscore, dot, and space are allowed"},
      {"bad..name", "Invalid WSL distribution name 'bad..name': must not contain '..'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate_wsl_distribution(c.name);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // An empty name has a different error kind from a malformed one, which the message comparison
  // above does not show.
  EXPECT_EQ(validate_wsl_distribution("").error().kind(), QuelmarError::Kind::other);
  EXPECT_EQ(validate_wsl_distribution("a/b").error().kind(), QuelmarError::Kind::wsl);
}

TEST(WslPaths, UncFormAndPassThrough) {
  EXPECT_EQ(wsl_linux_path_to_unc("Ubuntu", "/home/user/.kube/config"),
            R"(\\wsl.localhost\Ubuntu\home\user\.kube\config)");
  // The root becomes a single trailing backslash.
  EXPECT_EQ(wsl_linux_path_to_unc("d", "/"), R"(\\wsl.localhost\d\)");
  // The leading "/" of the path is the only separator after the name, so a relative path runs
  // straight into it.
  EXPECT_EQ(wsl_linux_path_to_unc("d", "tmp/x"), R"(\\wsl.localhost\dtmp\x)");
  EXPECT_EQ(get_wsl_kubeconfig_path("Ubuntu").error().message(), "WSL is not available on this platform");
  EXPECT_EQ(convert_windows_path_to_wsl_path(R"(C:\Users\Me\My Files\config)"), R"(C:\Users\Me\My Files\config)");
}

TEST(WslExecRewrite, RunsPluginsThroughWslAndLeavesTheRestAlone) {
  // The users cover each branch of the rewrite: a plugin with arguments, one without, an exec with
  // no command, a user without exec and one without any details.
  auto config = kube::parse_kubeconfig(R"(
apiVersion: v1
kind: Config
current-context: c
preferences: {colors: true}
clusters:
- name: k
  cluster: {server: "https://k:6443"}
contexts:
- name: c
  context: {cluster: k, user: plugin}
users:
- name: plugin
  user:
    exec:
      apiVersion: client.authentication.k8s.io/v1
      command: get-token-tool
      args: [one, two]
      env: [{name: A, value: b}]
      interactiveMode: Never
- name: no-args
  user:
    exec: {apiVersion: client.authentication.k8s.io/v1, command: tool}
- name: no-command
  user:
    exec: {apiVersion: client.authentication.k8s.io/v1, args: [x]}
- name: cert
  user: {client-certificate: /c.crt, client-key: /c.key}
- name: empty
)");
  ASSERT_TRUE(config) << config.error().message;
  // Kept for two purposes: to show that the input stays as it was, and as the reference for the
  // parts that must be copied unchanged.
  const kube::Kubeconfig before = *config;
  const auto out = rewrite_exec_for_wsl(*config, "Ubuntu");
  EXPECT_EQ(*config, before);  // the input is not changed

  const auto& plugin = *out.find_user("plugin")->user->exec;
  EXPECT_EQ(plugin.command, "wsl");
  // The original command follows "--" and its own arguments come after it in their old order.
  EXPECT_EQ(plugin.args, (std::vector<std::string>{"-d", "Ubuntu", "--", "get-token-tool", "one", "two"}));
  // Only command and args are replaced; the plugin's other settings stay on the entry.
  EXPECT_EQ(plugin.env, before.find_user("plugin")->user->exec->env);
  EXPECT_EQ(plugin.api_version, "client.authentication.k8s.io/v1");
  // With no args in the file the list is created, holding just the four leading elements.
  EXPECT_EQ(out.find_user("no-args")->user->exec->args, (std::vector<std::string>{"-d", "Ubuntu", "--", "tool"}));
  // An exec without a command is skipped whole, so its args [x] get no prefix.
  EXPECT_EQ(*out.find_user("no-command"), *before.find_user("no-command"));
  EXPECT_EQ(*out.find_user("cert"), *before.find_user("cert"));
  EXPECT_EQ(*out.find_user("empty"), *before.find_user("empty"));
  EXPECT_EQ(out.clusters, before.clusters);
  EXPECT_EQ(out.contexts, before.contexts);
  EXPECT_EQ(out.preferences, before.preferences);
  EXPECT_EQ(out.current_context, before.current_context);
}

TEST(WslPaths, ResolveCommandEchoesThePath) {
  dispatcher::Registry registry;
  ASSERT_TRUE(registry.add_all(commands()));
  test_support::Harness h(registry);
  // In the JSON each "\\" is one backslash, so the path is C:\a b\c. The distribution only has to
  // be present: "x/y" breaks the name rule and is still accepted, since the command does not apply
  // that rule.
  const auto a = h.invoke("resolve_kubeconfig_for_wsl", R"({"windowsPath":"C:\\a b\\c","targetWslDistro":"x/y"})");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, R"("C:\\a b\\c")");
  // With the path given and the distribution left out, the error names the missing key.
  EXPECT_EQ(h.invoke("resolve_kubeconfig_for_wsl", R"({"windowsPath":"C:\\"})").json,
            R"("command resolve_kubeconfig_for_wsl missing required key targetWslDistro")");
}

}  // namespace
}  // namespace quelmar::wsl
