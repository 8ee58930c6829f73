/*
 * Checks the settings recovery helpers by running small JSON inputs through them and comparing the
 * result with an expected document. The first three tests are pure value checks: secret stripping,
 * the record kept of an older context entry, and strict equality. The next pins the exact text of
 * the indented form. The last one works on a real temporary directory, because file mode,
 * replacement and leftovers can only be seen on disk.
 */
#include "settings/recovery.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "testing/test_support.hpp"

namespace quelmar::settings::recovery {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

Json parse(const char* text) {
  // The result is taken without a check, so inputs must be valid JSON; a typo in a table breaks
  // the test here and not in the code under test.
  return json::parse(text).value();
}

TEST(Recovery, StripSecretValuesAtAnyDepth) {
  struct Case {
    const char* name;
    const char* input;
    const char* expected;
  };
  // Only the literal false keeps a header value: the string "false", null, 0 and a missing flag
  // all lose it, while the flag itself stays. The bare 7 shows that list elements which are not
  // objects pass through.
  const Case cases[] = {
      {"password at the top", R"({"socksProxyPassword":"p","a":1})", R"({"a":1})"},
      {"password deep in a list", R"([{"x":[{"y":{"socksProxyPassword":"p","z":2}}]}])", R"([{"x":[{"y":{"z":2}}]}])"},
      {"header flags",
       R"({"proxyHeaders":[{"value":"a","isSecret":false},{"value":"b","isSecret":true},{"value":"c"},)"
       R"({"value":"d","isSecret":"false"},{"value":"e","isSecret":null},{"value":"f","isSecret":0},7]})",
       R"({"proxyHeaders":[{"value":"a","isSecret":false},{"isSecret":true},{},{"isSecret":"false"},)"
       R"({"isSecret":null},{"isSecret":0},7]})"},
      {"headers nested in headers",
       R"({"proxyHeaders":[{"isSecret":false,"value":"v","more":{"proxyHeaders":[{"value":"w"}]}}]})",
       R"({"proxyHeaders":[{"isSecret":false,"value":"v","more":{"proxyHeaders":[{}]}}]})"},
      {"headers that are not a list", R"({"proxyHeaders":{"value":"kept"}})", R"({"proxyHeaders":{"value":"kept"}})"},
      {"a plain value", R"("socksProxyPassword")", R"("socksProxyPassword")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json v = parse(c.input);
    strip_secret_values(v);
    // nlohmann's own equality ignores key order and takes 1 and 1.0 as equal, which is enough
    // here; json_equal is the stricter one.
    EXPECT_EQ(v, parse(c.expected));
  }
}

TEST(Recovery, RecoverableContextKeepsOnlyTheRecordForm) {
  struct Case {
    const char* input;
    const char* expected;  // nullptr: not recoverable
  };
  // Fields of the wrong type are dropped one by one, so a port of -1 or 1.5 leaves an empty SOCKS
  // object. An HTTP object with nothing but upstreamProxyOrigin disappears altogether. A header
  // that is not marked loses its value and gains "isSecret": true.
  const Case cases[] = {
      {R"({"contextName":7})", nullptr},
      {R"({"source":null})", nullptr},
      {R"([1])", nullptr},
      {R"({"contextName":"a","source":null,"upstream":"x"})", R"({"contextName":"a"})"},
      {R"({"contextName":"a","kubernetesContextSocksProxySettings":{"socksProxyPort":-1,"useSshTunnel":"yes",)"
       R"("socksProxyUrl":5,"socksProxyPassword":"p"}})",
       R"({"contextName":"a","kubernetesContextSocksProxySettings":{}})"},
      {R"({"contextName":"a","kubernetesContextSocksProxySettings":{"socksProxyPort":1.5}})",
       R"({"contextName":"a","kubernetesContextSocksProxySettings":{}})"},
      {R"({"contextName":"a","kubernetesContextHttpProxySettings":{"proxyHeaders":[1,{"id":2,"value":"v"}]}})",
       R"({"contextName":"a","kubernetesContextHttpProxySettings":{"proxyHeaders":[{"isSecret":true}]}})"},
      {R"({"contextName":"a","kubernetesContextHttpProxySettings":{"upstreamProxyOrigin":"u"}})",
       R"({"contextName":"a"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto record = recoverable_context(parse(c.input));
    if (c.expected == nullptr) {
      EXPECT_FALSE(record);
    } else {
      // ASSERT leaves the test at once, so the empty optional is not dereferenced on the next
      // line.
      ASSERT_TRUE(record);
      EXPECT_EQ(*record, parse(c.expected));
    }
  }
}

TEST(Recovery, JsonEqualityTellsIntegersFromFloats) {
  EXPECT_TRUE(json_equal(parse(R"({"a":[1,"x",{"b":null}]})"), parse(R"({"a":[1,"x",{"b":null}]})")));
  EXPECT_FALSE(json_equal(parse("1"), parse("1.0")));
  EXPECT_TRUE(json_equal(parse("1.5"), parse("1.5")));
  // nlohmann stores signed and unsigned integers as different types; the same number must still
  // compare equal.
  EXPECT_TRUE(json_equal(Json(5), Json(5U)));
  EXPECT_FALSE(json_equal(parse(R"({"a":1})"), parse(R"({"a":1,"b":2})")));
  EXPECT_FALSE(json_equal(parse("[1,2]"), parse("[2,1]")));
  EXPECT_FALSE(json_equal(parse("[1]"), parse(R"({"0":1})")));
}

TEST(Recovery, IndentedForm) {
  // Keys given as b, a, c come out as a, b, c, and empty containers stay on one line.
  EXPECT_EQ(indented(parse(R"({"b":[1,{}],"a":"x","c":[]})")),
            "{\n  \"a\": \"x\",\n  \"b\": [\n    1,\n    {}\n  ],\n  \"c\": []\n}");
}

TEST(Recovery, WritePrivateIsOwnerOnlyAndLeavesNothingOnFailure) {
  const test_support::TempDir temp;
  const fs::path dir = temp / "missing" / "parents";
  ASSERT_TRUE(write_private(dir, "settings.unreadable.json", "one"));
  ASSERT_TRUE(write_private(dir, "settings.unreadable.json", "two"));
  std::ifstream in(dir / "settings.unreadable.json");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "two");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "settings.unreadable.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600U);

  // A directory in the way: the write fails, the directory stays, no temporary is left.
  fs::create_directory(dir / "settings-context-recovery.json");
  EXPECT_FALSE(write_private(dir, "settings-context-recovery.json", "[]"));
  EXPECT_TRUE(fs::is_directory(dir / "settings-context-recovery.json"));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  // Two entries are the settings file and the blocking directory; a leftover temporary would make
  // three.
  EXPECT_EQ(entries, 2U);
}

}  // namespace
}  // namespace quelmar::settings::recovery
