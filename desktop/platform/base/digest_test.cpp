/*
 * Checks the digest functions against fixed vectors, and Base64 in both directions plus its
 * refusals. Each table loop names its case with SCOPED_TRACE, so a failure shows which input
 * broke.
 */
#include "base/digest.hpp"

#include <gtest/gtest.h>

namespace quelmar::digest {
namespace {

using namespace std::string_literals;

// The 56-byte input leaves no room for SHA-256's padding in its 64-byte block, which forces a
// second one; the million-byte input runs through many blocks.
TEST(Digest, Sha256KnownVectors) {
  struct Case {
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(sha256_hex(c.input), c.hex);
  }
  const auto raw = sha256("abc");
  EXPECT_EQ(raw.front(), 0xba);
  EXPECT_EQ(raw.back(), 0xad);
}

TEST(Digest, SipHash13WithZeroKeys) {
  std::string bytes;
  for (int i = 0; i < 64; ++i) bytes.push_back(static_cast<char>(i));
  struct Case {
    std::string input;
    std::uint64_t value;
  };
  const Case cases[] = {
      {"", 0xd1fba762150c532cULL},
      {"apiVersion: v1\n", 0x92f79eceb7075491ULL},
      {bytes, 0x75e05fd5bbc870c6ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.size());
    EXPECT_EQ(siphash13(c.input), c.value);
  }
}

TEST(Digest, Base64BothWays) {
  struct Case {
    std::string bytes;
    const char* text;
  };
  // The lengths cover all three remainders modulo 3, hence two, one and no '='. The last input
  // needs the s suffix, or its NUL would end the string.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\0"s, "//4A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes);
  }
}

TEST(Digest, Base64DecodeRefusesWhatIsNotStrictBase64) {
  // "Zg" fails on length, "Z===" on three '=' and "Zg==Zg==" on an '=' before the trailing run;
  // "Zm9!" passes those tests and is refused by the decoder.
  for (const char* text : {"Zg", "Zg=", "Zm9vYg", "Z===", "====", "Zg=a", "Zg==Zg==", "Zm9!", "Zm9v\n", " Zm9v", "Zm9 ",
                           "Zm 9v===", "Zm\n9v"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64_decode(text), std::nullopt);
  }
}

}  // namespace
}  // namespace quelmar::digest
