/*
 * Checks that an exec credential plugin is fingerprinted, described and refused until trusted,
 * from kubeconfig text through describe_exec_credential and ExecCredentialTrustState to the JSON
 * store on disk. The fingerprint cases edit one shared kubeconfig text and compare digests, so the
 * fragments they replace must stay in that text letter for letter. The store cases share a fixture
 * with a temporary directory and a kv_store registry reset around each test, because the registry
 * outlives a single test.
 */
#include "kubernetes/exec_credential_trust.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "app/kv_store.hpp"
#include "base/digest.hpp"
#include "testing/exec_credential_kubeconfig.hpp"
#include "testing/test_support.hpp"

namespace quelmar::exec_credential_trust {
namespace {

namespace fs = std::filesystem;
using test_support::base_config;

kube::Kubeconfig parse(const std::string& text) {
  return kube::parse_kubeconfig(text, "/k").value();
}

// The path serves as both the source and the resolved file. A context without a plugin gives an
// empty string, so two such contexts would compare equal.
std::string fingerprint(const std::string& text, const char* context = "ctx", const char* path = "/k/config",
                        std::optional<std::string> distro = std::nullopt) {
  auto d = describe_exec_credential(parse(text), context, path, path, distro).value();
  return d ? d->fingerprint : "";
}

// Changes the first match only. A `from` that is not in the text makes find return npos and
// replace throw std::out_of_range, so a stale fragment fails the test instead of comparing
// unchanged text.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(ExecTrust, FingerprintIsShaOfTheFixedMaterial) {
  // Pins the rendering byte for byte: key order, null for absent values, and the control character
  // written as a six-character escape. Any change here gives every plugin a new fingerprint, and
  // those already stored stop matching.
  const std::string material =
      R"({"domain":"quelmar-exec-credential-trust-v1","resolved_source_file":"/k/config","context_name":"ctx","user_name":"u","wsl_distro":null,"command":"get-token","arguments":["a\"b","c\u0001"],"environment":[{"name":"B","value":"1"}],"excluded_inherited_environment":null,"api_version":"client.authentication.k8s.io/v1","interactive_mode":"Never","provide_cluster_info":false})";
  EXPECT_EQ(fingerprint(base_config), digest::sha256_hex(material));
  EXPECT_EQ(material_domain.size(), 32U);
}

TEST(ExecTrust, WhatChangesTheFingerprint) {
  const auto base = fingerprint(base_config);
  struct Case {
    const char* name;
    std::string value;
    bool same;
  };
  // Reordered keys within an environment entry hash alike because each entry is sorted first, and
  // the cluster address is not in the material at all. Argument order does count.
  const Case cases[] = {
      {"other context", fingerprint(base_config, "other"), false},
      {"other file", fingerprint(base_config, "ctx", "/elsewhere/config"), false},
      {"wsl", fingerprint(base_config, "ctx", "/k/config", "Ubuntu"), false},
      {"env keys reordered",
       fingerprint(
           replaced(base_config, "      - value: \"1\"\n        name: B", "      - name: B\n        value: \"1\"")),
       true},
      {"args reordered", fingerprint(replaced(base_config, R"(["a\"b", "c\u0001"])", R"(["c\u0001", "a\"b"])")), false},
      {"args absent", fingerprint(replaced(base_config, "      args: [\"a\\\"b\", \"c\\u0001\"]\n", "")), false},
      {"cluster changed", fingerprint(replaced(base_config, "10.0.0.5", "10.0.0.6")), true},
      {"mode changed", fingerprint(replaced(base_config, "interactiveMode: Never", "interactiveMode: IfAvailable")),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value == base, c.same);
  }
  // An absent argument list and an empty one must hash apart, although neither passes an argument.
  const auto no_args = fingerprint(replaced(base_config, "      args: [\"a\\\"b\", \"c\\u0001\"]\n", ""));
  const auto empty_args = fingerprint(replaced(base_config, R"(["a\"b", "c\u0001"])", "[]"));
  EXPECT_NE(no_args, empty_args);
}

TEST(ExecTrust, DescriptionForTheUser) {
  auto d = describe_exec_credential(parse(base_config), "ctx", "/k/link", "/k/config", "Ubuntu").value().value();
  EXPECT_EQ(d.execution_environment, "WSL distribution 'Ubuntu' (launched by the Windows host)");
  EXPECT_EQ(d.effective_command, "wsl");
  // The configured command and its arguments follow "--" as separate elements, so the quote in a"b
  // needs no shell escaping.
  EXPECT_EQ(d.effective_arguments, (std::vector<std::string>{"-d", "Ubuntu", "--", "get-token", "a\"b", "c\x01"}));
  const auto json = description_json(d);
  EXPECT_EQ(json.rfind("{\"fingerprint\":\"", 0), 0U);
  EXPECT_NE(json.find(R"("sourceFile":"/k/link","resolvedSourceFile":"/k/config")"), std::string::npos);
  EXPECT_NE(json.find(R"("configuredEnvironment":[{"name":"B","value":"1"}],"excludedInheritedEnvironment":[])"),
            std::string::npos);

  // These contexts succeed with no description, while a name that the kubeconfig lacks is an
  // error; callers must tell the two apart.
  for (const char* ctx : {"nouser", "plain", "ghost"}) {
    EXPECT_FALSE(describe_exec_credential(parse(base_config), ctx, "/k", "/k", std::nullopt).value().has_value())
        << ctx;
  }
  EXPECT_EQ(describe_exec_credential(parse(base_config), "missing", "/k", "/k", std::nullopt).error().message(),
            "Context 'missing' was not found in kubeconfig");
}

class TrustStore : public ::testing::Test {
 protected:
  void SetUp() override {
    m_store = m_dir / "exec-credential-trust.json";
    kv_store::reset_registry_for_tests();
  }
  void TearDown() override { kv_store::reset_registry_for_tests(); }
  // Must stay declared before m_dir, whose initializer reads it; members are initialized in
  // declaration order.
  test_support::TempDir m_temp;
  const fs::path m_dir = m_temp.path();
  fs::path m_store;
};

TEST_F(TrustStore, RequireTrustedRefusesUntilTrusted) {
  ExecCredentialTrustState state;
  state.load(m_store);
  const auto config = parse(base_config);
  EXPECT_EQ(state.require_trusted(config, "ctx", "/k/config", std::nullopt).error().message(),
            "This kubeconfig uses an exec credential plugin that has not been explicitly trusted");
  // Passes before anything is trusted, since this context has no exec plugin to confirm.
  EXPECT_TRUE(state.require_trusted(config, "plain", "/k/config", std::nullopt));
  EXPECT_NE(state.require_trusted(config, "gcp", "/k/config", std::nullopt)
                .error()
                .message()
                .find("gcp auth-provider with cmd-path"),
            std::string::npos);

  // Trusting the same fingerprint twice succeeds both times and leaves one entry, as the size
  // check at the end shows.
  ASSERT_TRUE(state.trust(m_store, fingerprint(base_config)));
  ASSERT_TRUE(state.trust(m_store, fingerprint(base_config)));
  EXPECT_TRUE(state.require_trusted(config, "ctx", "/k/config", std::nullopt));
  // Trust does not carry over to another context of the same file, because the context name is
  // part of the fingerprint.
  EXPECT_FALSE(state.require_trusted(config, "other", "/k/config", std::nullopt));

  // Reset before the second state loads, so that the result rests on what trust() left in the
  // file.
  kv_store::reset_registry_for_tests();
  ExecCredentialTrustState reloaded;
  reloaded.load(m_store);
  EXPECT_TRUE(reloaded.is_trusted(fingerprint(base_config)));
  EXPECT_EQ(kv_store::open(m_store).value()->get("fingerprints")->size(), 1U);
}

TEST_F(TrustStore, MalformedStoresTrustNothing) {
  // The last text holds the valid string "a" beside a number; refusing "a" shows that one bad
  // element discards the whole list.
  for (const char* text : {"", "{", R"({"fingerprints":"x"})", R"({"fingerprints":["a",1]})"}) {
    SCOPED_TRACE(text);
    kv_store::reset_registry_for_tests();
    std::ofstream(m_store) << text;
    ExecCredentialTrustState state;
    state.load(m_store);
    EXPECT_FALSE(state.is_trusted("a"));
  }
}

TEST_F(TrustStore, FailedSaveTrustsNothing) {
  ExecCredentialTrustState state;
  state.load(m_store);
  ASSERT_TRUE(state.trust(m_store, "aa"));
  // A folder in the file's place makes the rename of the save fail.
  fs::remove(m_store);
  fs::create_directories(m_store / "blocker");
  auto failed = state.trust(m_store, "bb");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind("Failed to save exec credential trust: ", 0), 0U);
  // The failed save must not leave "bb" trusted in memory either, and the final store content
  // shows that the next save does not bring it back.
  EXPECT_FALSE(state.is_trusted("bb"));
  fs::remove_all(m_store);
  // The file holding "aa" was deleted, yet "aa" is written again next to "cc": a save writes the
  // whole set, not just the new fingerprint.
  ASSERT_TRUE(state.trust(m_store, "cc"));
  EXPECT_EQ(kv_store::open(m_store).value()->get("fingerprints")->dump(), R"(["aa","cc"])");
}

}  // namespace
}  // namespace quelmar::exec_credential_trust
