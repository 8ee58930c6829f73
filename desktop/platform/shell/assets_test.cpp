/*
 * Tests lookup, decompression and MIME types on streams that the compress helper packs on the
 * spot. The plain text is therefore known, and packed bytes can be damaged on purpose to see them
 * refused.
 */
#include "shell/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelmar::shell {
namespace {

std::vector<std::uint8_t> compress(const std::string& s) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(s.size()) + 16);
  std::size_t n = out.size();
  // n goes in as the capacity and comes back as the bytes written. Without the resize below, the
  // unused tail would count as data after the end of the stream.
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                                    reinterpret_cast<const std::uint8_t*>(s.data()), &n, out.data()));
  out.resize(n);
  return out;
}

TEST(Assets, LookupNormalisesTheRequestPath) {
  const auto index = compress("<!doctype html>");
  const auto js = compress("console.log(1)");
  // Rows stand in path order because find searches by halves. They only view index and js, which
  // must stay alive as long as the table.
  const Asset table[] = {{"/assets/index-AbCd_123.js", js}, {"/index.html", index}};
  const AssetTable assets(table);
  struct Case {
    const char* request;
    const char* found;
  };
  // The path ending in ".j" is a prefix of a real entry, so the search lands on that entry and
  // only the equality check turns it down. Dot segments are not resolved and case counts.
  for (const Case c :
       {Case{"/", "/index.html"}, Case{"", "/index.html"}, Case{"/index.html?x=1", "/index.html"},
        Case{"/?v=2#top", "/index.html"}, Case{"/assets/index-AbCd_123.js#f", "/assets/index-AbCd_123.js"},
        Case{"/assets/index-AbCd_123.j", nullptr}, Case{"/assets/", nullptr}, Case{"/../index.html", nullptr},
        Case{"/INDEX.html", nullptr}}) {
    SCOPED_TRACE(c.request);
    const Asset* a = assets.find(c.request);
    if (c.found == nullptr) {
      EXPECT_EQ(a, nullptr);
    } else {
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(a->path, c.found);
    }
  }
}

TEST(Assets, DecompressionRoundTripsAndRejectsDamage) {
  std::string big;
  // 200000 bytes are more than three 64 KiB buffers, so decompress needs at least four passes. The
  // largest product, 199999 * 7919, still fits in a 32-bit int.
  for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + (i * 7919) % 26);
  const auto packed = compress(big);
  auto out = decompress(packed);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, big);

  // Empty text still packs to a valid stream, so the result is a success that holds an empty
  // string, not an error.
  auto empty = decompress(compress(""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");

  auto truncated = packed;
  truncated.resize(truncated.size() / 2);
  EXPECT_FALSE(decompress(truncated));

  const std::vector<std::uint8_t> garbage{0xff, 0xff, 0xff, 0xff, 0x00, 0x12};
  EXPECT_FALSE(decompress(garbage));

  // The stream itself is whole here; only the leftover input count gives the extra byte away.
  auto trailing = compress("abc");
  trailing.push_back(0x00);
  EXPECT_FALSE(decompress(trailing));
}

TEST(Assets, MimeTypeByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  for (const Case c :
       {Case{"/index.html", "text/html; charset=utf-8"}, Case{"/assets/index-x.js", "text/javascript; charset=utf-8"},
        Case{"/assets/a.css", "text/css; charset=utf-8"}, Case{"/assets/f-x.woff2", "font/woff2"},
        Case{"/assets/f-x.woff", "font/woff"}, Case{"/assets/codicon-x.ttf", "font/ttf"},
        Case{"/assets/noext", "application/octet-stream"}, Case{"/assets.d/file", "application/octet-stream"},
        Case{"/x.JS", "application/octet-stream"}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mime_type(c.path), c.type);
  }
}

}  // namespace
}  // namespace quelmar::shell
