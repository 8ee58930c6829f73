// Runs through with_secret_service.sh: the SecretService suite against a real
// gnome-keyring-daemon, the NoSecretService suite without a bus and on a bus where nothing
// provides the service.
#include "keyring/keyring.hpp"
#include "keyring/test_peer.hpp"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace quelmar::keyring {
namespace {

// The default for entry() and the service that secret_tool_lookup() asks for, so both address the
// same items.
constexpr const char* service = "io.quelmar.ide.keyring-test";

Entry entry(const std::string& account, const char* svc = service) {
  auto e = Entry::create(svc, account);
  EXPECT_TRUE(e) << e.error().message;
  return *e;
}

using testing::peer;

std::string secret_tool_lookup(const std::string& account) {
  return testing::secret_tool_lookup(service, account);
}

class SecretService : public ::testing::Test {
 protected:
  // A fatal failure in SetUp() keeps the test body from running, so without a live service each
  // test of this suite fails here.
  void SetUp() override {
    ASSERT_EQ(peer(), "live") << "run through with_secret_service.sh; a missing Secret Service is a failure";
  }
};

TEST_F(SecretService, StoresAndReadsBackByteForByte) {
  std::string all_bytes;
  // Starts at 1 because NUL has a case of its own. The resulting 255 bytes are not valid UTF-8,
  // which a secret need not be.
  for (int c = 1; c < 256; ++c) all_bytes += static_cast<char>(c);
  const struct Case {
    const char* account;
    std::string secret;
  } cases[] = {
      {"plain", "hunter2"},
      {"empty", ""},
      {"nul", std::string("before\0after", 12)},
      {"unicode", "p\xC3\xA4ss w\xC3\xB6rd \xE2\x9C\x93"},
      {"bytes", all_bytes},
      {"long", std::string(64 * 1024, 'x')},
  };
  // The empty secret has to come back as an empty string, not as no_entry. The "nul" case gives
  // its length, 6 + 1 + 5 = 12, so the bytes after the NUL are part of it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    const auto e = entry(c.account);
    ASSERT_TRUE(e.set_password(c.secret)) << "set";
    auto got = e.get_password();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->expose(), c.secret);
  }
  // Asks by another route than Entry, so a mistake made alike in storing and reading would show.
  EXPECT_EQ(secret_tool_lookup("plain"), "hunter2");
}

TEST_F(SecretService, ReplaceDeleteAndMissing) {
  const auto e = entry("replace-me");
  ASSERT_TRUE(e.set_password("first"));
  ASSERT_TRUE(e.set_password("second"));
  EXPECT_EQ(e.get_password()->expose(), "second");
  EXPECT_EQ(secret_tool_lookup("replace-me"), "second");

  // Neighbours are separate items: another account, and the same account of another service.
  const auto other = entry("replace-me-too");
  const auto other_service = entry("replace-me", "io.quelmar.ide.keyring-test.other");
  ASSERT_TRUE(other.set_password("neighbour"));
  // The account "replace-me" exists under the first service at this point, so no_entry shows that
  // the service takes part in the match.
  EXPECT_EQ(other_service.get_password().error().kind, Error::Kind::no_entry);

  ASSERT_TRUE(e.delete_credential());
  auto gone = e.get_password();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, Error::Kind::no_entry);
  auto again = e.delete_credential();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, Error::Kind::no_entry);
  // Stored before the deletion and still there, so removing one account leaves its neighbour
  // alone.
  EXPECT_EQ(other.get_password()->expose(), "neighbour");

  auto never = entry("never-stored").get_password();
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().kind, Error::Kind::no_entry);
}

TEST(KeyringEntry, RefusesEmptyOrNonTextNames) {
  EXPECT_FALSE(Entry::create("", "a"));
  EXPECT_FALSE(Entry::create("s", ""));
  // The byte 0xFF occurs in no UTF-8 text.
  EXPECT_FALSE(Entry::create("s", "\xFF"));
}

TEST(NoSecretService, EveryOperationFailsWithTheClientsText) {
  ASSERT_EQ(peer(), "none");
  // Works without a service, since create() only checks the names.
  const auto e = entry("anything");
  auto got = e.get_password();
  // A recognisable secret, searched for below in each error text to show that none repeats it.
  auto set = e.set_password("S3CR3T-MARKER");
  auto del = e.delete_credential();
  ASSERT_FALSE(got);
  ASSERT_FALSE(set);
  ASSERT_FALSE(del);
  for (const auto* err : {&got.error(), &set.error(), &del.error()}) {
    EXPECT_EQ(err->kind, Error::Kind::platform);
    EXPECT_FALSE(err->message.empty());
    EXPECT_EQ(err->message.find("S3CR3T"), std::string::npos) << err->message;
  }
  std::printf("no Secret Service: %s\n", got.error().message.c_str());
}

}  // namespace
}  // namespace quelmar::keyring
