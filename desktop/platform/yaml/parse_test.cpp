#include "yaml/parse.hpp"

#include <gtest/gtest.h>

namespace quelmar::yaml {
namespace {

const Value& at(const Value& map, std::string_view key) {
  static const Value missing;
  const Value* v = map.mapping() != nullptr ? map.mapping()->find(key) : nullptr;
  return v != nullptr ? *v : missing;
}

TEST(Parse, ResolvesPlainScalarsAndKeepsQuotedOnesAsStrings) {
  auto doc = parse(
      "a: 007\n"
      "b: \"007\"\n"
      "c: yes\n"
      "d: 'yes'\n"
      "e: ~\n"
      "f:\n"
      "g: 1.5\n"
      "h: !!str 12\n"
      "i: !!int 12\n"
      "j: |\n  text\n"
      "k: plain text\n");
  ASSERT_TRUE(doc) << doc.error().message;
  struct Case {
    const char* key;
    ScalarKind kind;
    const char* text;
  };
  const Case cases[] = {
      {"a", ScalarKind::integer, "007"},  {"b", ScalarKind::string, "007"}, {"c", ScalarKind::boolean, "yes"},
      {"d", ScalarKind::string, "yes"},   {"e", ScalarKind::null, ""},      {"f", ScalarKind::null, ""},
      {"g", ScalarKind::floating, "1.5"}, {"h", ScalarKind::string, "12"},  {"i", ScalarKind::integer, "12"},
      {"j", ScalarKind::string, "text\n"}, {"k", ScalarKind::string, "plain text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const Scalar* s = at(*doc, c.key).scalar();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->kind, c.kind);
    if (c.kind != ScalarKind::null) {
      EXPECT_EQ(s->text, c.text);
    }
    EXPECT_TRUE(at(*doc, c.key).tag().empty());
  }
}

TEST(Parse, KeepsKeyOrderCustomTagsAndMarks) {
  auto doc = parse("zeta: 1\nalpha:\n  - x\n  - !custom y\nmid: !!int nope\n");
  ASSERT_TRUE(doc) << doc.error().message;
  const auto& entries = doc->mapping()->entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].key, "zeta");
  EXPECT_EQ(entries[1].key, "alpha");
  EXPECT_EQ(entries[2].key, "mid");
  const auto& items = *entries[1].value.sequence();
  EXPECT_EQ(items[1].tag(), "!custom");
  EXPECT_EQ(*items[1].as_string(), "y");
  EXPECT_EQ(items[1].mark().line, 4);
  EXPECT_EQ(items[1].mark().column, 5);
  // a standard tag whose text does not fit stays a tagged string
  EXPECT_EQ(entries[2].value.tag(), "tag:yaml.org,2002:int");
  EXPECT_TRUE(entries[2].value.is_string());
}

TEST(Parse, ScalarEqualityComparesValues) {
  auto doc = parse("a: 0x1F\nb: 31\nc: yes\nd: true\ne: 1_000.0\nf: 1e3\ng: .nan\nh: .NaN\ni: '31'\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(at(*doc, "a"), at(*doc, "b"));
  EXPECT_EQ(at(*doc, "c"), at(*doc, "d"));
  EXPECT_EQ(at(*doc, "e"), at(*doc, "f"));
  EXPECT_EQ(at(*doc, "g"), at(*doc, "h"));
  EXPECT_NE(at(*doc, "b"), at(*doc, "i"));
}

TEST(Parse, ReadsSeveralDocuments) {
  auto docs = parse_all("a: 1\n---\n- b\n---\n");
  ASSERT_TRUE(docs);
  ASSERT_EQ(docs->size(), 3u);
  EXPECT_TRUE((*docs)[1].is_sequence());
  EXPECT_TRUE((*docs)[2].is_null());
  EXPECT_TRUE(parse_all("# only a comment\n")->empty());
  EXPECT_TRUE(parse("")->is_null());
  auto one = parse("a: 1\n---\nb: 2\n");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message, "expected one YAML document, found 2");
}

TEST(Parse, ErrorsCarryTheParserTextAndPosition) {
  struct Case {
    const char* text;
    const char* message;
    int line;
  };
  const Case cases[] = {
      {"a: [1, 2\nb: 3\n", "end of sequence flow not found at line 2, column 2", 2},
      {"a: 1\nb: 2\na: 3\n", "duplicate key \"a\" at line 3, column 1", 3},
      {"[a]: 1\n", "a mapping key is not a string at line 1, column 1", 1},
      {"a: *nothing\n", "the referenced anchor is not defined at line 1, column 4", 1},
      // the offending character of a bad escape may belong to a password: it is left out
      {"a: \"pa\\qss\"\n", "unknown escape character at line 1, column 9", 1},
      {"a: \"\\uD800\"\n", "invalid unicode at line 1, column 11", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().line, c.line);
  }
}

TEST(Parse, StopsAliasExpansionBeforeItExhaustsMemory) {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) text += (k ? ", " : "") + prev;
    text += "]\n";
  }
  auto r = parse(text);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("nodes once aliases are expanded"), std::string::npos);
}

TEST(Parse, RefusesSelfReferenceThroughAnAlias) {
  auto r = parse("a: &x [1, *x]\n");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("nested too deeply"), std::string::npos);
}

}  // namespace
}  // namespace quelmar::yaml
