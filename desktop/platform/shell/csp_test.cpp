/*
 * Compares the built policy, with and without hashes, to its exact text, and a script's hash
 * source to a digest computed with openssl.
 */
#include "shell/csp.hpp"

#include <gtest/gtest.h>

namespace quelmar::shell {
namespace {

TEST(Csp, HashesGoIntoTheirDirectiveOnly) {
  const std::vector<CspDirective> d{{"default-src", {"'self'"}}, {"script-src", {"'self'"}}, {"frame-src", {"'none'"}}};
  EXPECT_EQ(build_policy(d, "script-src", {}), "default-src 'self'; script-src 'self'; frame-src 'none'");
  EXPECT_EQ(build_policy(d, "script-src", {"'sha256-a'", "'sha256-b'"}),
            "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'; frame-src 'none'");
}

TEST(Csp, ScriptHashSource) {
  // printf 'alert(1)' | openssl dgst -sha256 -binary | base64
  EXPECT_EQ(script_hash_source("alert(1)"), "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='");
  // Empty content still yields a full digest: 32 bytes become 44 Base64 characters, plus 8 before
  // and 1 after.
  EXPECT_EQ(script_hash_source("").size(), 53U);
}

}  // namespace
}  // namespace quelmar::shell
