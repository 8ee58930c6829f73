// Proxy secrets against the desktop keyring itself. Runs through
// desktop/platform/keyring/with_secret_service.sh: SecretsInKeyring against a real
// gnome-keyring-daemon, NoSecretService* without one.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/test_support.hpp"

#include "app/dispatcher.hpp"
#include "app/kv_store.hpp"
#include "keyring/test_peer.hpp"
#include "settings/secrets.hpp"
#include "settings/settings.hpp"
#include "settings/shells.hpp"
#include "testing/command_harness.hpp"

namespace quelmar::secrets {
namespace {

namespace fs = std::filesystem;

using keyring::testing::peer;

// Starts with a space so that a verb phrase can go in front: "Could not read" + location_prefix
// gives "Could not read the secret in ", the keyring location and ": ". The tests pin the message
// up to that point and leave the keyring's own reason after it open.
const std::string location_prefix = std::string(" the secret in ") + std::string(keyring_location) + ": ";

std::string secret_tool_lookup(const std::string& account) {
  return keyring::testing::secret_tool_lookup(std::string(keyring_service), account);
}

// Settings state over a temporary directory, with the commands wired to the desktop keyring.
// m_temp has to stay declared before m_dir, because members are initialised in declaration order
// and m_dir takes its path from m_temp.
class KeyringFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    kv_store::reset_registry_for_tests();
    m_state = std::make_unique<settings::SettingsState>(std::make_shared<settings::DirectoryStorage>(m_dir));
  }
  void TearDown() override { kv_store::reset_registry_for_tests(); }
  // The registry is built anew per call, while m_state and the keyring outlive it, so a later call
  // sees what an earlier one stored.
  dispatcher::Answer invoke(const char* command, const std::string& args) {
    dispatcher::Registry registry;
    EXPECT_TRUE(registry.add_all(settings::commands(*m_state)));
    EXPECT_TRUE(registry.add_all(secrets::commands(*m_state, secrets::keyring_store())));
    EXPECT_TRUE(registry.add_all(settings::shell_commands()));
    test_support::Harness h(registry);
    return h.invoke(command, args);
  }

  test_support::TempDir m_temp;
  const fs::path m_dir = m_temp.path();
  std::unique_ptr<settings::SettingsState> m_state;
};

const std::string ref_json =
    R"({"kind":"socksPassword","contextName":"prod","source":{"type":"wsl","distro":"Ubuntu","path":"/home/u/.kube/config"}})";
// The password also sits in the document that is handed to the save. The save test then searches
// settings.json for "bastion", which must be there, and for "marker", which must not.
const std::string settings_json =
    R"({"kubernetesSavableContextsSetting":[{"contextName":"prod","source":{"type":"wsl","distro":"Ubuntu",)"
    R"("path":"/home/u/.kube/config"},"kubernetesContextSocksProxySettings":{"socksProxyUrl":"bastion",)"
    R"("socksProxyUsername":"ops","socksProxyPassword":"s3cr3t-marker"}}]})";

class SecretsInKeyring : public KeyringFixture {
 protected:
  // A failed ASSERT in SetUp is fatal, so GoogleTest skips the test body and the keyring is left
  // alone when peer() is anything but "live".
  void SetUp() override {
    ASSERT_EQ(peer(), "live") << "run through with_secret_service.sh; a missing Secret Service is a failure";
    KeyringFixture::SetUp();
  }
};

TEST_F(SecretsInKeyring, StoreOperations) {
  KeyringProxyCredentialStore store;
  const std::string account = "proxy-v1:socks:" + std::string(64, 'a');
  EXPECT_FALSE(store.read(account).value().has_value());
  EXPECT_TRUE(store.remove(account));  // missing counts as removed
  ASSERT_TRUE(store.write(account, "first"));
  // The explicit length keeps the embedded NUL: "sec", NUL and "ond " make 8 bytes and the check
  // mark adds 3 in UTF-8, 11 in total. Without it the string would end at "sec". The account
  // already holds "first", so this also checks that a write replaces.
  ASSERT_TRUE(store.write(account, std::string("sec\0ond \xE2\x9C\x93", 11)));
  EXPECT_EQ(store.read(account).value()->expose(), std::string("sec\0ond \xE2\x9C\x93", 11));
  ASSERT_TRUE(store.remove(account));
  EXPECT_FALSE(store.read(account).value().has_value());
}

TEST_F(SecretsInKeyring, CombinedSaveAndRead) {
  // Derived from the same ref JSON that the commands receive, so the lookup further down finds the
  // secret only if the command used this very account.
  const std::string account = secret_account(json::decode_text<ProxySecretRef>(ref_json).value()).value();
  EXPECT_EQ(invoke("proxy_secret_get", R"({"secret":)" + ref_json + "}").json, "null");

  auto saved =
      invoke("settings_set_with_proxy_secrets", R"({"settings":)" + settings_json + R"(,"changes":[{"secret":)" +
                                                    ref_json + R"(,"value":"s3cr3t-marker"}]})");
  ASSERT_TRUE(saved.ok) << saved.json;
  EXPECT_EQ(invoke("proxy_secret_get", R"({"secret":)" + ref_json + "}").json, R"("s3cr3t-marker")");
  // Under our service and the derived account, where any Secret Service client finds it.
  EXPECT_EQ(secret_tool_lookup(account), "s3cr3t-marker");
  std::ifstream in(m_dir / "settings.json");
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_NE(file.str().find("bastion"), std::string::npos);
  EXPECT_EQ(file.str().find("marker"), std::string::npos);

  // A change without "value" is a deletion. The settings still carry the password here, so it is
  // the change list and not the document that decides what the keyring holds.
  auto deleted = invoke("settings_set_with_proxy_secrets",
                        R"({"settings":)" + settings_json + R"(,"changes":[{"secret":)" + ref_json + "}]}");
  ASSERT_TRUE(deleted.ok) << deleted.json;
  EXPECT_EQ(invoke("proxy_secret_get", R"({"secret":)" + ref_json + "}").json, "null");
  EXPECT_EQ(secret_tool_lookup(account), "");
}

class NoSecretService : public KeyringFixture {};

TEST_F(NoSecretService, ErrorTexts) {
  ASSERT_EQ(peer(), "none");
  KeyringProxyCredentialStore store;
  const std::string account = "proxy-v1:header:" + std::string(64, 'b');
  auto read = store.read(account);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), QuelmarError::Kind::secrets);
  // rfind with start position 0 can match only at the beginning, so a result of 0 means "starts
  // with".
  EXPECT_EQ(read.error().message().rfind("Could not read" + location_prefix, 0), 0U) << read.error().message();
  auto write = store.write(account, "s3cr3t-marker");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message().rfind("Could not save" + location_prefix, 0), 0U) << write.error().message();
  EXPECT_EQ(write.error().message().find("marker"), std::string::npos);
  auto removed = store.remove(account);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message().rfind("Could not remove" + location_prefix, 0), 0U);
  std::printf("%s\n", read.error().message().c_str());

  // The get command returns the store's message as a bare JSON string, while the failed save below
  // wraps the same message in an object with a kind.
  auto got = invoke("proxy_secret_get", R"({"secret":)" + ref_json + "}");
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.json, json::dump_compact(nlohmann::json(read.error().message())));

  // The snapshot read fails first, so nothing at all is changed.
  auto saved =
      invoke("settings_set_with_proxy_secrets", R"({"settings":)" + settings_json + R"(,"changes":[{"secret":)" +
                                                    ref_json + R"(,"value":"s3cr3t-marker"}]})");
  EXPECT_FALSE(saved.ok);
  EXPECT_EQ(saved.json,
            R"({"kind":"saveFailed","message":)" + json::dump_compact(nlohmann::json(read.error().message())) + "}");
  // Nothing was saved earlier in this test, so a file here could only come from the refused save.
  EXPECT_FALSE(fs::exists(m_dir / "settings.json"));
}

}  // namespace
}  // namespace quelmar::secrets
