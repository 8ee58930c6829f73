/*
 * Checks how proxy secrets are named, decoded and saved together with the settings document. A
 * save reads the old secrets, writes the new ones, stores the document and then deletes; when a
 * step fails it puts the earlier state back. FakeKeyring logs its calls and fails chosen ones by
 * number. It is used first with lambdas in place of the document, then with the real settings
 * store over a temporary directory, and last behind the commands. The numbers count entries in the
 * fake's log, so clearing the log starts them again at 1.
 */
#include "settings/secrets.hpp"
#include "settings/shells.hpp"

#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/test_support.hpp"

#include "app/dispatcher.hpp"
#include "app/kv_store.hpp"
#include "base/digest.hpp"
#include "testing/command_harness.hpp"

namespace quelmar::secrets {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using settings::KubeconfigSourceRef;

// The header id stays empty, since this kind of ref has none. Tests that do not care about the
// source share the native path "/k", so two refs differ only in what the test varies.
ProxySecretRef socks(std::string context, KubeconfigSourceRef source = KubeconfigSourceRef::native("/k")) {
  return {ProxySecretRef::Kind::socks_password, std::move(context), {}, std::move(source)};
}
ProxySecretRef header(std::string context, std::string id,
                      KubeconfigSourceRef source = KubeconfigSourceRef::native("/k")) {
  return {ProxySecretRef::Kind::http_header, std::move(context), std::move(id), std::move(source)};
}
// Takes the value without checking for an error, so it is meant for refs that pass validation. The
// validation test calls secret_account directly instead.
std::string account(const ProxySecretRef& ref) {
  return secret_account(ref).value();
}

// A keyring in memory that logs every call and fails the calls a test names. A failing call
// changes nothing, unless `half_done` is set, in which case writes and removals take effect
// before they report failure.
class FakeKeyring : public ProxyCredentialStore {
 public:
  Result<std::optional<SecretString>> read(const std::string& a) override {
    // The call is logged before the failure is decided, so a failing read shows up in calls too. A
    // missing item further down is a successful read with an empty optional, not an error.
    if (step("read " + a)) return fail(QuelmarError::secrets("Could not read the secret in the test keyring: down"));
    auto it = items.find(a);
    if (it == items.end()) return std::optional<SecretString>{};
    return std::optional<SecretString>(SecretString(it->second));
  }
  Result<void> write(const std::string& a, std::string_view secret) override {
    // step logs and counts, so it runs exactly once per operation and its result is kept. With
    // half_done the map changes and the caller still gets an error, which is why a rollback can't
    // assume that a failed write left the old value in place.
    const bool failing = step("write " + a);
    if (!failing || half_done) items[a] = std::string(secret);
    if (failing) return fail(QuelmarError::secrets("Could not save the secret in the test keyring: down"));
    return {};
  }
  Result<void> remove(const std::string& a) override {
    const bool failing = step("remove " + a);
    if (!failing || half_done) items.erase(a);
    if (failing) return fail(QuelmarError::secrets("Could not remove the secret in the test keyring: down"));
    return {};
  }

  std::map<std::string, std::string> items;
  std::vector<std::string> calls;
  // Numbers refer to positions in calls, counting whatever has been pushed there, including the
  // "persist" and "restore" entries that the Transaction fixture adds.
  std::set<int> failing_calls;  // 1-based
  bool half_done = false;

 private:
  // The size is taken after the push, so the first call has number 1.
  bool step(std::string call) {
    calls.push_back(std::move(call));
    return failing_calls.count(static_cast<int>(calls.size())) > 0;
  }
};

// ---------------------------------------------------------------------------------------
// Accounts

TEST(SecretAccount, FollowsTheLengthPrefixedDigest) {
  // socksPassword, native source "/k", context "dev": each component as an 8-byte big-endian
  // length and its bytes.
  std::string input;
  // The length goes into the last of the 8 bytes, which is enough for parts under 256 bytes. The
  // first part has 23 bytes, 0x17, as the assertion below confirms. The lengths keep neighbouring
  // parts apart: without them "ab" + "c" and "a" + "bc" would give the same input.
  for (std::string_view part : {"quelmar-proxy-secret-v1", "socksPassword", "native", "/k", "dev"}) {
    std::string len(8, '\0');
    len[7] = static_cast<char>(part.size());
    input += len;
    input += part;
  }
  ASSERT_EQ(input.substr(0, 8), std::string("\0\0\0\0\0\0\0\x17", 8));
  EXPECT_EQ(account(socks("dev")), "proxy-v1:socks:" + digest::sha256_hex(input));
  EXPECT_EQ(account(socks("dev")), account(socks("dev")));

  // The set drops duplicates, so 7 entries mean that kind, header id, source type, distribution,
  // path and context name each affect the account. "/k" and "/k/" stay different, and so do "dev"
  // and "Dev": nothing is normalised before hashing.
  const std::set<std::string> distinct = {
      account(socks("dev")),
      account(header("dev", "h1")),
      account(header("dev", "h2")),
      account(socks("dev", KubeconfigSourceRef::wsl("Ubuntu", "/k"))),
      account(socks("dev", KubeconfigSourceRef::wsl("Debian", "/k"))),
      account(socks("dev", KubeconfigSourceRef::native("/k/"))),
      account(socks("Dev")),
  };
  EXPECT_EQ(distinct.size(), 7U);
  EXPECT_EQ(account(header("dev", "h1")).rfind("proxy-v1:header:", 0), 0U);
}

TEST(SecretAccount, ComponentsAreValidatedInOrder) {
  struct Case {
    const char* name;
    ProxySecretRef ref;
    const char* error;  // nullptr: accepted
  };
  const std::string two_byte_600;
  std::string accented;
  // Two bytes per character, so 600 characters make 1200 bytes. That is over the limit of 1024,
  // although the character count is below it, which shows that the limit is in bytes.
  for (int i = 0; i < 600; ++i) accented += "\xC3\xA9";
  // The long inputs sit on both sides of a limit: 1024 bytes pass and 1025 fail for the name,
  // 32768 pass and 32769 fail for the path. The entry with an empty name and a 40000-byte path
  // breaks two rules at once and must report the name, which pins the order of the checks. U+0085
  // and U+00A0 are both two-byte sequences starting with C2, so control characters have to be
  // recognised by code point, not by lead byte.
  const Case cases[] = {
      {"1024-byte name", socks(std::string(1024, 'a')), nullptr},
      {"1025-byte name", socks(std::string(1025, 'a')), "Proxy secret context name is too long"},
      {"600 two-byte characters", socks(accented), "Proxy secret context name is too long"},
      {"empty header id", header("dev", ""), "Proxy secret header id must not be empty"},
      {"257-byte header id", header("dev", std::string(257, 'h')), "Proxy secret header id is too long"},
      {"tab in the path", socks("dev", KubeconfigSourceRef::native("/k\tx")),
       "Proxy secret source path contains control characters"},
      {"newline in the path", socks("dev", KubeconfigSourceRef::native("/k\n")),
       "Proxy secret source path contains control characters"},
      {"DEL in the name", socks("de\x7Fv"), "Proxy secret context name contains control characters"},
      {"U+0085 in the name", socks("de\xC2\x85v"), "Proxy secret context name contains control characters"},
      {"U+00A0 is no control character", socks("de\xC2\xA0v"), nullptr},
      {"accents and spaces", socks("d\xC3\xA9v ctx"), nullptr},
      {"empty WSL distribution", socks("dev", KubeconfigSourceRef::wsl("", "/k")),
       "Proxy secret WSL distribution must not be empty"},
      {"empty name before a long path", socks("", KubeconfigSourceRef::native(std::string(40000, 'p'))),
       "Proxy secret context name must not be empty"},
      {"32768-byte path", socks("dev", KubeconfigSourceRef::native(std::string(32768, 'p'))), nullptr},
      {"32769-byte path", socks("dev", KubeconfigSourceRef::native(std::string(32769, 'p'))),
       "Proxy secret source path is too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = secret_account(c.ref);
    if (c.error == nullptr) {
      EXPECT_TRUE(a) << a.error().message();
    } else {
      // Fatal, because reading the error of a successful result below would not be valid.
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().kind(), QuelmarError::Kind::secrets);
      EXPECT_EQ(a.error().message(), c.error);
    }
  }
}

TEST(SecretRecords, StrictReaders) {
  struct Case {
    const char* input;
    const char* error;  // nullptr: decodes
  };
  // The tag may stand anywhere in the object, as the second entry shows. It selects the fields
  // that are allowed: "headerId" is required for httpHeader and refused as unknown for
  // socksPassword. A "value" inside the ref is refused as well, since the secret belongs to the
  // change around it.
  const Case refs[] = {
      {R"({"kind":"socksPassword","contextName":"c","source":{"type":"native","path":"/k"}})", nullptr},
      {R"({"source":{"type":"native","path":"/k"},"headerId":"h","kind":"httpHeader","contextName":"c"})", nullptr},
      {R"({"kind":"socksPassword","contextName":"c","source":{"type":"native","path":"/k"},"value":"x"})",
       "unknown field `value`, expected `contextName` or `source`"},
      {R"({"kind":"socksPassword","contextName":"c","headerId":"h","source":{"type":"native","path":"/k"}})",
       "unknown field `headerId`, expected `contextName` or `source`"},
      {R"({"kind":"SocksPassword","contextName":"c","source":{"type":"native","path":"/k"}})",
       "unknown variant `SocksPassword`, expected `socksPassword` or `httpHeader`"},
      {R"({"kind":"httpHeader","contextName":"c","source":{"type":"native","path":"/k"}})", "missing field `headerId`"},
      {R"({"contextName":"c"})", "missing field `kind`"},
      {R"(["socksPassword"])", "invalid type: sequence, expected internally tagged enum ProxySecretRef"},
  };
  for (const auto& c : refs) {
    SCOPED_TRACE(c.input);
    auto d = json::decode_text<ProxySecretRef>(c.input);
    if (c.error == nullptr) {
      EXPECT_TRUE(d) << d.error().message;
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().message, c.error);
    }
  }

  // Left without the outer braces so that the cases below can append further fields to it.
  const std::string ref =
      R"("secret":{"kind":"socksPassword","contextName":"c","source":{"type":"native","path":"/k"}})";
  // Absent and null both decode to no value, which a save treats as a deletion. An empty string
  // decodes to a value that happens to be empty, and a save writes it. The two must not be merged,
  // or clearing a field and deleting a secret would become the same thing.
  auto absent = json::decode_text<ProxySecretChange>("{" + ref + "}");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->value);
  auto null = json::decode_text<ProxySecretChange>("{" + ref + R"(,"value":null})");
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->value);
  auto empty = json::decode_text<ProxySecretChange>("{" + ref + R"(,"value":""})");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->value);
  EXPECT_TRUE(empty->value->empty());
  // A wrong type is reported without the value, which may be the secret.
  auto number = json::decode_text<ProxySecretChange>("{" + ref + R"(,"value":123456})");
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().message, "invalid type: integer, expected a string");
  auto extra = json::decode_text<ProxySecretChange>("{" + ref + R"(,"value":"v","note":1})");
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().message, "unknown field `note`, expected `secret` or `value`");
}

TEST(SecretRecords, TransactionErrorWireForm) {
  // An ordinary error becomes saveFailed with its message alone: the timeout code is dropped, and
  // rollbackErrors is left out of this form.
  EXPECT_EQ(SettingsTransactionError::from(QuelmarError::coded(ErrorCode::timeout, "slow")).wire_json(),
            R"({"kind":"saveFailed","message":"slow"})");
  SettingsTransactionError e{SettingsTransactionError::Kind::rollback_failed, "first", {"a", "b"}};
  EXPECT_EQ(e.wire_json(), R"({"kind":"rollbackFailed","message":"first","rollbackErrors":["a","b"]})");
}

// ---------------------------------------------------------------------------------------
// The transaction on its own

class Transaction : public ::testing::Test {
 protected:
  // A null pointer stands for a deletion and "" for writing an empty secret. The check is on the
  // pointer and not on the text, so the two stay apart.
  std::vector<ProxySecretChange> changes(std::vector<std::pair<ProxySecretRef, const char*>> list) {
    std::vector<ProxySecretChange> out;
    for (auto& [ref, value] : list) {
      out.push_back({ref, value ? std::optional<SecretString>(SecretString(value)) : std::nullopt});
    }
    return out;
  }
  // The two lambdas log into the keyring's own list, so one comparison covers the order of
  // document and keyring steps together. It also means that "persist" and "restore" take up
  // numbers in failing_calls.
  tl::expected<void, SettingsTransactionError> save(std::vector<ProxySecretChange> list) {
    return save_with_proxy_changes(
        std::move(list), m_keyring,
        [this]() -> Result<void> {
          m_keyring.calls.push_back("persist");
          if (m_fail_persist) return fail(QuelmarError::settings("Failed to save store: full"));
          return {};
        },
        [this]() -> Result<void> {
          m_keyring.calls.push_back("restore");
          if (m_fail_restore) return fail(QuelmarError::settings("Failed to save store: still full"));
          return {};
        });
  }
  FakeKeyring m_keyring;
  bool m_fail_persist = false;
  bool m_fail_restore = false;
  const std::string a = account(socks("a"));
  const std::string b = account(header("b", "h"));
  const std::string c = account(socks("c"));
};

// The deletion of b comes first in the list but runs after the write of a and the document. Reads
// follow the list order across all changes, then come the writes, "persist" and the removals. As
// removals wait for the document, a failed persist leaves only writes to undo.
TEST_F(Transaction, WritesThenDocumentThenDeletes) {
  m_keyring.items[b] = "old";
  ASSERT_TRUE(save(changes({{header("b", "h"), nullptr}, {socks("a"), "pw"}, {socks("c"), nullptr}})));
  EXPECT_EQ(m_keyring.calls, (std::vector<std::string>{"read " + b, "read " + a, "read " + c, "write " + a, "persist",
                                                       "remove " + b, "remove " + c}));
  EXPECT_EQ(m_keyring.items, (std::map<std::string, std::string>{{a, "pw"}}));

  m_keyring.calls.clear();
  ASSERT_TRUE(save(changes({{socks("a"), ""}})));
  EXPECT_EQ(m_keyring.items.at(a), "");  // an empty secret is written, not deleted
  m_keyring.calls.clear();
  // Without changes the document is still stored, and the keyring is not called.
  ASSERT_TRUE(save({}));
  EXPECT_EQ(m_keyring.calls, std::vector<std::string>{"persist"});
}

// Duplicates count by account, even when one entry writes and the other deletes. An invalid second
// ref stops the save before the valid first one is read, so the whole list is validated up front.
TEST_F(Transaction, RefusedBeforeAnythingIsTouched) {
  auto dup = save(changes({{socks("a"), "x"}, {socks("a"), nullptr}}));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().wire_json(),
            R"({"kind":"saveFailed","message":"A proxy secret appears more than once in the same settings save"})");
  auto invalid = save(changes({{socks("a"), "x"}, {header("b", ""), "y"}}));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, "Proxy secret header id must not be empty");
  EXPECT_TRUE(m_keyring.calls.empty());

  // Call 2 is the read of c. The log ends there with no write, no "persist" and no "restore",
  // because nothing had been changed that would need undoing.
  m_keyring.failing_calls = {2};
  auto unreadable = save(changes({{socks("a"), "x"}, {socks("c"), "y"}}));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message, "Could not read the secret in the test keyring: down");
  EXPECT_EQ(m_keyring.calls, (std::vector<std::string>{"read " + a, "read " + c}));
}

// Calls 1 to 3 are the reads, 4 writes a and 5 is the failing write of b, so c is not attempted.
// The rollback covers b as well, since a failed write may have taken effect: b had no old value
// and is removed, then a gets "old-a" back. The document was not reached, so neither "persist" nor
// "restore" is logged.
TEST_F(Transaction, AFailedWriteRestoresInReverseWithoutTheDocument) {
  m_keyring.items[a] = "old-a";
  m_keyring.failing_calls = {5};  // three reads, then the second write
  auto r = save(changes({{socks("a"), "new-a"}, {header("b", "h"), "new-b"}, {socks("c"), "new-c"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wire_json(),
            R"({"kind":"saveFailed","message":"Could not save the secret in the test keyring: down"})");
  EXPECT_EQ(m_keyring.calls, (std::vector<std::string>{"read " + a, "read " + b, "read " + c, "write " + a,
                                                       "write " + b, "remove " + b, "write " + a}));
  EXPECT_EQ(m_keyring.items, (std::map<std::string, std::string>{{a, "old-a"}}));
}

TEST_F(Transaction, AFailedPersistRestoresDocumentThenSecrets) {
  m_fail_persist = true;
  auto r = save(changes({{socks("a"), "new-a"}, {header("b", "h"), "new-b"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SettingsTransactionError::Kind::save_failed);
  EXPECT_EQ(r.error().message, "Failed to save store: full");
  // Two reads and two writes come first, so the entry at index 4 is "persist". The document is
  // restored before the secrets, and those go back in reverse order of writing.
  EXPECT_EQ(std::vector<std::string>(m_keyring.calls.begin() + 4, m_keyring.calls.end()),
            (std::vector<std::string>{"persist", "restore", "remove " + b, "remove " + a}));
  EXPECT_TRUE(m_keyring.items.empty());

  // A restore that fails for the document must not stop the rollback of the secrets, so the
  // keyring is empty again afterwards. The persist failure stays the message, and the restore
  // failure goes into rollbackErrors.
  m_fail_restore = true;
  m_keyring.calls.clear();
  r = save(changes({{socks("a"), "new-a"}, {header("b", "h"), "new-b"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wire_json(),
            R"({"kind":"rollbackFailed","message":"Failed to save store: full","rollbackErrors":)"
            R"(["Could not restore settings: Failed to save store: still full"]})");
  EXPECT_TRUE(m_keyring.items.empty());
}

TEST_F(Transaction, AFailedDeleteWritesTheSecretBack) {
  m_keyring.items[a] = "old-a";
  m_keyring.items[c] = "old-c";
  m_keyring.failing_calls = {4};  // reads, persist (not a keyring call), then the delete of c
  // The persist entry is logged too, so read a, read c and "persist" take numbers 1 to 3 and call
  // 4 is the removal of a. That removal erases a before it reports the failure, so the rollback
  // has to write "old-a" back even though the step counts as failed. The removal of c is not
  // reached.
  m_keyring.half_done = true;
  auto r = save(changes({{socks("a"), nullptr}, {socks("c"), nullptr}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Could not remove the secret in the test keyring: down");
  EXPECT_EQ(m_keyring.items, (std::map<std::string, std::string>{{a, "old-a"}, {c, "old-c"}}));
}

// ---------------------------------------------------------------------------------------
// The combined save with the real document store, failing at each step in turn

class TestStorage : public settings::DirectoryStorage {
 public:
  using DirectoryStorage::DirectoryStorage;
  // Counts the attempt before deciding, so failed saves have numbers too. A failing save returns
  // before the base class is called and leaves the file as it was.
  Result<void> save_store(kv_store::Store& store) override {
    ++saves;
    if (failing_saves.count(saves) > 0) return fail(QuelmarError::io("disk full"));
    return DirectoryStorage::save_store(store);
  }
  std::set<int> failing_saves;
  int saves = 0;
};

class CombinedSave : public ::testing::Test {
 protected:
  // The registry is reset before the state is created and again after the test, so that no store
  // carries over from one test to the next.
  void SetUp() override {
    kv_store::reset_registry_for_tests();
    m_storage = std::make_shared<TestStorage>(m_dir);
    m_state = std::make_unique<settings::SettingsState>(m_storage);
  }
  void TearDown() override { kv_store::reset_registry_for_tests(); }
  // Reads the file itself and not the state in memory, so a test can tell whether a restore
  // reached the disk. A document without "appSettings" gives null, and text that does not parse
  // gives a marker string.
  Json on_disk() const {
    std::ifstream in(m_dir / "settings.json");
    std::stringstream ss;
    ss << in.rdbuf();
    auto doc = json::parse(ss.str());
    return doc ? doc->value("appSettings", Json(nullptr)) : Json("<unreadable>");
  }
  static settings::AppSettings doc(const char* text) { return json::decode_text<settings::AppSettings>(text).value(); }

  test_support::TempDir m_temp;
  const fs::path m_dir = m_temp.path();
  std::shared_ptr<TestStorage> m_storage;
  std::unique_ptr<settings::SettingsState> m_state;
};

TEST_F(CombinedSave, AllOrNothingAtEveryStep) {
  const auto a = account(socks("a"));  // replaced
  const auto b = account(socks("b"));  // new
  const auto c = account(socks("c"));  // deleted
  const auto e = account(socks("e"));  // deleted, never stored
  // b and e are missing here, so restoring them means removing them, while a and c need their old
  // values written back.
  const std::map<std::string, std::string> keyring_before = {{a, "old-a"}, {c, "old-c"}};
  // A lambda, so that each run gets a fresh list to hand over.
  auto make_changes = [] {
    std::vector<ProxySecretChange> out;
    out.push_back({socks("a"), SecretString("new-a")});
    out.push_back({socks("b"), SecretString("new-b")});
    out.push_back({socks("c"), std::nullopt});
    out.push_back({socks("e"), std::nullopt});
    return out;
  };
  // A successful run makes 4 reads, 2 writes, the document save, 2 deletes. Fail each step,
  // cleanly or after it took effect, and then each step of the rollback too.
  struct Plan {
    int keyring_call;  // 0: none
    int doc_save;      // 0: none; 2 is the first save of the run (1 stored the starting document)
    int rollback_keyring_call;
    int rollback_doc_save;
  };
  std::vector<Plan> plans;
  // Calls 1 to 4 are the reads, 5 and 6 write a and b, 7 and 8 delete c and e. The document save
  // is counted by TestStorage and takes no number here, unlike in the Transaction tests.
  for (int k = 1; k <= 8; ++k) plans.push_back({k, 0, 0, 0});
  plans.push_back({0, 2, 0, 0});
  // A write or delete failing at call k leaves k - 4 secrets to put back.
  for (int k = 5; k <= 8; ++k) {
    // For k = 6 the write of b fails and two secrets go back, b in call 7 and a in call 8, so r =
    // 1 and r = 2 fail one of them each. Over k = 5 to 8 this adds 1 + 2 + 3 + 4 = 10 plans.
    for (int r = 1; r <= k - 4; ++r) plans.push_back({k, 0, k + r, 0});
  }
  // In both plans the restoring save is number 3. Here save 2 fails itself; in the next plan save
  // 2 succeeds and the deletion in keyring call 7 fails after it.
  plans.push_back({0, 2, 0, 3});
  plans.push_back({7, 0, 0, 3});

  for (const bool half_done : {false, true}) {
    for (const auto& plan : plans) {
      SCOPED_TRACE(testing::Message() << "keyring call " << plan.keyring_call << ", save " << plan.doc_save
                                      << ", rollback call " << plan.rollback_keyring_call << ", rollback save "
                                      << plan.rollback_doc_save << (half_done ? ", half done" : ""));
      // File, registry and counters are cleared before the starting document is stored. That makes
      // it save 1 of the run, and since failing_saves is still empty it goes through. The failures
      // of the plan are set only afterwards.
      fs::remove(m_dir / "settings.json");
      kv_store::reset_registry_for_tests();
      m_storage->saves = 0;
      m_storage->failing_saves = {};
      ASSERT_TRUE(settings::SettingsManager::set_settings(*m_state, doc(R"({"reporterName":"before"})")));
      FakeKeyring keyring;
      keyring.items = keyring_before;
      keyring.half_done = half_done;
      for (int call : {plan.keyring_call, plan.rollback_keyring_call}) {
        // 0 means no failure in a plan, and call numbers start at 1, so zeros are left out.
        if (call > 0) keyring.failing_calls.insert(call);
      }
      for (int save : {plan.doc_save, plan.rollback_doc_save}) {
        if (save > 0) m_storage->failing_saves.insert(save);
      }

      auto r = settings::SettingsManager::set_settings_with_proxy_secrets(
          *m_state, keyring, doc(R"({"reporterName":"after"})"), make_changes());
      ASSERT_FALSE(r);

      std::size_t left_changed = 0;
      for (const auto& acc : {a, b, c, e}) {
        const auto now = keyring.items.find(acc);
        const auto was = keyring_before.find(acc);
        // Presence is compared first. Once it matches and now is not the end, was is not the end
        // either, so the values can be read.
        const bool same = (now == keyring.items.end()) == (was == keyring_before.end()) &&
                          (now == keyring.items.end() || now->second == was->second);
        if (!same) ++left_changed;
      }
      const bool doc_restored = on_disk().value("reporterName", "") == "before";
      const bool rollback_step_failed = plan.rollback_keyring_call > 0 || plan.rollback_doc_save > 0;
      if (!rollback_step_failed) {
        // With a rollback that worked, the caller gets a plain saveFailed, and file and keyring
        // are as before, including after steps that took effect before failing.
        EXPECT_EQ(r.error().kind, SettingsTransactionError::Kind::save_failed) << r.error().wire_json();
        EXPECT_EQ(left_changed, 0U);
        EXPECT_TRUE(doc_restored) << on_disk();
        EXPECT_EQ(keyring.items, keyring_before);
      } else {
        // Exactly one restore step failed: one report, and at most that one thing left changed.
        EXPECT_EQ(r.error().kind, SettingsTransactionError::Kind::rollback_failed) << r.error().wire_json();
        ASSERT_EQ(r.error().rollback_errors.size(), 1U);
        // The file is not checked in this branch: in the plan where the deletion fails, save 2 has
        // already stored "after" and save 3 could not put "before" back. The secrets must still be
        // restored in full.
        if (plan.rollback_doc_save > 0) {
          EXPECT_EQ(r.error().rollback_errors[0], "Could not restore settings: Failed to save store: disk full");
          EXPECT_EQ(keyring.items, keyring_before);
        } else {
          EXPECT_EQ(r.error().rollback_errors[0].rfind("Could not restore a proxy secret: ", 0), 0U);
          EXPECT_TRUE(doc_restored) << on_disk();
          // It can be 0. With call 5 and its restore in call 6 both failing cleanly, a still holds
          // "old-a". With calls 6 and 8 failing cleanly, a keeps "new-a" and the count is 1. A
          // restore that reports failure but took effect also leaves nothing changed.
          EXPECT_LE(left_changed, 1U);
        }
      }
      // The state in memory has to go back along with the file. The plans whose restoring save
      // fails are left out.
      if (plan.rollback_doc_save == 0) {
        EXPECT_EQ(settings::SettingsManager::get_settings(*m_state)->reporter_name, "before");
      }
      // The first failure is the message, whatever the rollback did.
      EXPECT_EQ(r.error().message.find("new-"), std::string::npos);
    }
  }
}

TEST_F(CombinedSave, EmptyChangesSaveTheDocumentAlone) {
  FakeKeyring keyring;
  ASSERT_TRUE(settings::SettingsManager::set_settings(*m_state, doc(R"({"hasSeenGuide":true})")));
  ASSERT_TRUE(settings::SettingsManager::set_settings_with_proxy_secrets(
      *m_state, keyring, doc(R"({"hasSeenGuide":false,"reporterName":"x"})"), {}));
  EXPECT_TRUE(keyring.calls.empty());
  EXPECT_EQ(on_disk()["reporterName"], "x");
  EXPECT_EQ(on_disk()["hasSeenGuide"], true);  // stored startup metadata wins

  // One past the saves made so far, so the next save fails whatever number it has.
  m_storage->failing_saves = {m_storage->saves + 1};
  auto r =
      settings::SettingsManager::set_settings_with_proxy_secrets(*m_state, keyring, doc(R"({"reporterName":"y"})"), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wire_json(), R"({"kind":"saveFailed","message":"Failed to save store: disk full"})");
  EXPECT_EQ(on_disk()["reporterName"], "x");
}

// ---------------------------------------------------------------------------------------
// Commands

class SecretCommands : public CombinedSave {
 protected:
  void SetUp() override { CombinedSave::SetUp(); }
  // A new registry per call, but m_state and m_keyring belong to the fixture, so stored secrets
  // and the call log carry over between invocations.
  dispatcher::Answer invoke(const char* command, const std::string& args) {
    dispatcher::Registry registry;
    EXPECT_TRUE(registry.add_all(settings::commands(*m_state)));
    EXPECT_TRUE(registry.add_all(secrets::commands(*m_state, m_keyring)));
    EXPECT_TRUE(registry.add_all(settings::shell_commands()));
    test_support::Harness h(registry);
    return h.invoke(command, args);
  }
  FakeKeyring m_keyring;
};

TEST_F(SecretCommands, ProxySecretGet) {
  const std::string ref =
      R"({"secret":{"kind":"socksPassword","contextName":"dev","source":{"type":"native","path":"/k"}}})";
  EXPECT_EQ(invoke("proxy_secret_get", ref).json, "null");
  // Contains a quote and a backslash, so the answer has to be escaped as a JSON string and not
  // just put in quotes.
  m_keyring.items[account(socks("dev"))] = "p\"w\\1";
  auto got = invoke("proxy_secret_get", ref);
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.json, R"("p\"w\\1")");

  // This ref decodes but fails validation when its account is derived, so the message comes back
  // as it is. The next one fails while the arguments are decoded, and its message names the
  // argument and the command.
  auto invalid =
      invoke("proxy_secret_get",
             R"({"secret":{"kind":"socksPassword","contextName":"","source":{"type":"native","path":"/k"}}})");
  EXPECT_FALSE(invalid.ok);
  EXPECT_EQ(invalid.json, R"("Proxy secret context name must not be empty")");
  auto refused = invoke(
      "proxy_secret_get",
      R"({"secret":{"kind":"socksPassword","contextName":"c","source":{"type":"native","path":"/k"},"value":"x"}})");
  EXPECT_EQ(
      refused.json,
      R"("invalid args `secret` for command `proxy_secret_get`: unknown field `value`, expected `contextName` or `source`")");
  EXPECT_EQ(m_keyring.calls.size(), 2U);  // the refused ones never reached the keyring
}

TEST_F(SecretCommands, SaveWithProxySecrets) {
  const std::string ref =
      R"({"kind":"httpHeader","contextName":"dev","headerId":"h1","source":{"type":"native","path":"/k"}})";
  // The secret header value is part of the document as well. After the save it has to be in the
  // keyring and absent from the file.
  const std::string settings_arg =
      R"("settings":{"kubernetesSavableContextsSetting":[{"contextName":"dev","source":{"type":"native","path":"/k"},)"
      R"("kubernetesContextSocksProxySettings":{"socksProxyUrl":"","socksProxyUsername":""},)"
      R"("kubernetesContextHttpProxySettings":{"proxyHeaders":[{"id":"h1","name":"X-Key","value":"tok-marker",)"
      R"("isSecret":true}]}}]})";
  auto saved = invoke("settings_set_with_proxy_secrets",
                      "{" + settings_arg + R"(,"changes":[{"secret":)" + ref + R"(,"value":"tok-marker"}]})");
  EXPECT_TRUE(saved.ok) << saved.json;
  EXPECT_EQ(saved.json, "null");
  EXPECT_EQ(m_keyring.items.at(account(header("dev", "h1"))), "tok-marker");
  EXPECT_EQ(on_disk().dump().find("marker"), std::string::npos);

  m_keyring.calls.clear();
  // Deletes and writes the same header in one save. The refusal comes before the snapshot, so the
  // cleared log stays empty.
  auto dup = invoke("settings_set_with_proxy_secrets", "{" + settings_arg + R"(,"changes":[{"secret":)" + ref +
                                                           R"(},{"secret":)" + ref + R"(,"value":"x"}]})");
  EXPECT_FALSE(dup.ok);
  EXPECT_EQ(dup.json,
            R"({"kind":"saveFailed","message":"A proxy secret appears more than once in the same settings save"})");
  EXPECT_TRUE(m_keyring.calls.empty());

  // A wrong type fails while the arguments are decoded, before a transaction starts. The answer is
  // therefore a plain string and not an object with a kind, and it names the type found without
  // repeating the 42.
  auto bad = invoke("settings_set_with_proxy_secrets",
                    "{" + settings_arg + R"(,"changes":[{"secret":)" + ref + R"(,"value":42}]})");
  EXPECT_EQ(
      bad.json,
      R"("invalid args `changes` for command `settings_set_with_proxy_secrets`: invalid type: integer, expected a string")");
}

}  // namespace
}  // namespace quelmar::secrets
