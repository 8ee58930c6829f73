/*
 * Checks signature verification, the reading of the signed version, version ordering and the
 * parsing of package kinds. Keys made at run time sign small strings, which are then verified as
 * they are or after one change, so that each refusal can be traced to a single cause. The version
 * and kind checks are tables or direct calls without any key.
 */
#include "updater/signature.hpp"

#include <gtest/gtest.h>

#include "updater/test_signing.hpp"
#include "updater/updater.hpp"

namespace quelmar::updater {
namespace {

TEST(UpdateSignature, OnlyTheConfiguredKeysSignatureOfTheSameBytesVerifies) {
  testing::SigningKey maker;
  testing::SigningKey stranger("\x09\x09\x09\x09\x09\x09\x09\x09");
  // Made with the default key id, as `maker` is, but with key material of its own. It passes the
  // id comparison and must fail at the signature itself, while `stranger` already fails at the id.
  testing::SigningKey same_id_other_key;
  auto key = PublicKey::parse(maker.configured_public_key());
  ASSERT_TRUE(key) << key.error();
  const std::string package = "package bytes";
  EXPECT_TRUE(verify_signature(*key, package, maker.sign(package)));
  // Signs the raw bytes instead of their digest, the other algorithm that verification accepts.
  EXPECT_TRUE(verify_signature(*key, package, maker.sign(package, false)));
  EXPECT_EQ(verify_signature(*key, package + "!", maker.sign(package)).error(),
            "the package does not match its signature");
  EXPECT_EQ(verify_signature(*key, package, stranger.sign(package)).error(), "the package was signed with another key");
  EXPECT_EQ(verify_signature(*key, package, same_id_other_key.sign(package)).error(),
            "the package does not match its signature");
  EXPECT_FALSE(verify_signature(*key, package, "bm90IGEgc2lnbmF0dXJl"));
  EXPECT_FALSE(verify_signature(*key, package, "%%%"));
  // The trusted comment is covered by the global signature.
  auto text = *digest::base64_decode(maker.sign(package));
  // Both names are 12 characters long, so only the comment's content changes. The package
  // signature still verifies, and the refusal must come from the second check.
  text.replace(text.find("file:package"), 12, "file:other!!");
  EXPECT_EQ(verify_signature(*key, package, digest::base64_encode(text)).error(),
            "the trusted comment does not match its signature");
}

TEST(UpdateSignature, TheVerifiedTrustedCommentNamesTheSignedVersion) {
  testing::SigningKey maker;
  auto key = PublicKey::parse(maker.configured_public_key());
  ASSERT_TRUE(key);
  const std::string comment = "timestamp:1766100000\tfile:quelmar-ide_0.7.0_amd64.deb\tversion:0.7.0";
  EXPECT_EQ(verify_signature(*key, "bytes", maker.sign("bytes", true, comment)), comment);
  struct Case {
    std::string_view comment;
    std::optional<std::string> version;
  };
  // Blanks around the value go but a leading "v" stays, and the field may stand first or last. The
  // name must begin its field and end in the colon: "file:version:9.9.9" and "versions:2.0.0" both
  // count as no version.
  const Case cases[] = {
      {comment, "0.7.0"},
      {"version: v1.2.3 \ttimestamp:1", "v1.2.3"},
      {"timestamp:1766100000\tfile:package", std::nullopt},
      {"timestamp:1\tfile:version:9.9.9", std::nullopt},
      {"versions:2.0.0", std::nullopt},
      {"version:", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.comment));
    EXPECT_EQ(signed_version(c.comment), c.version);
  }
}

TEST(UpdateSignature, TheShippedPublicKeyParses) {
  const std::string shipped =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNzRGMTE0MTkwREZCMzZCMApSV1N3TnZzTkdSVHhkTWVFaUo0ZnNoNmRVYUVC"
      "U0RUcHdSSEF3cG1oQy9MekRzNmtPMFlQM21ETQo=";
  EXPECT_TRUE(PublicKey::parse(shipped));
  EXPECT_FALSE(PublicKey::parse("not base64"));
  // The comment line is accepted, but the key line decodes to 3 bytes where 42 are needed.
  EXPECT_FALSE(PublicKey::parse(digest::base64_encode("untrusted comment: x\nAAAA\n")));
}

// An order of 1 means `a` is newer, -1 older and 0 equal; no value means that one side is not a
// full version.
TEST(UpdateVersions, SemanticOrder) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> order;
  };
  // Numbers compare by value, so 0.6.10 is above 0.6.9 and beta.2 below beta.11. A pre-release
  // ranks below its release, a numeric identifier below a word, and build metadata does not count.
  // A missing part, a leading zero or an empty pre-release makes the pair incomparable.
  const Case cases[] = {
      {"0.7.0", "0.6.2", 1},
      {"0.6.2", "0.6.2", 0},
      {"v0.6.10", "0.6.9", 1},
      {"1.0.0-beta.1", "1.0.0", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-1", "1.0.0-alpha", -1},
      {"1.0.0+build.5", "1.0.0", 0},
      {"1.0", "1.0.0", std::nullopt},
      {"01.0.0", "1.0.0", std::nullopt},
      {"1.0.0-", "1.0.0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compare_versions(c.a, c.b), c.order);
  }
  // The marker's trailing newline and its letter case are ignored, and an unlisted name gives no
  // kind.
  EXPECT_EQ(parse_package_kind("deb\n"), PackageKind::deb);
  EXPECT_EQ(parse_package_kind("AppImage"), PackageKind::app_image);
  EXPECT_EQ(parse_package_kind("snap"), std::nullopt);
}

}  // namespace
}  // namespace quelmar::updater
