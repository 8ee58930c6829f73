/*
 * Checks the YAML writer from two sides: awkward strings and scalars must survive a trip through
 * `emit` and `parse`, and chosen trees must give an exact text. The shared string list is used
 * once as values and once as keys. The last two tests cover refusals, first those raised while
 * writing and then the one raised by the read-back inside `emit`.
 */
#include "yaml/emit.hpp"

#include <gtest/gtest.h>

#include "yaml/parse.hpp"
#include "yaml/scalar.hpp"

namespace quelmar::yaml {
namespace {

// Builds a mapping with its entries in the order given, which the exact-text checks below depend
// on.
Value map_of(std::initializer_list<std::pair<std::string, Value>> entries) {
  Mapping m;
  for (const auto& [k, v] : entries) m.append(k, v);
  return Value{std::move(m)};
}

// Held as `std::string` because one entry contains a NUL: its explicit length of 5 keeps the "x"
// behind the NUL, which a plain literal would lose.
const std::string tricky_strings[] = {
    // numbers in every form
    "007",
    "0x1F",
    "0o17",
    "0b101",
    "1e3",
    "1E-3",
    ".5",
    "1.",
    "1_000",
    "+1",
    "-1",
    "60:30",
    "1:20:30.5",
    ".inf",
    "-.inf",
    ".nan",
    ".NaN",
    "1.2.3",
    "09",
    "2001-12-14",
    "2001-12-14t21:59:43.10-05:00",
    // booleans and YAML 1.1 words, null
    "true",
    "True",
    "TRUE",
    "false",
    "yes",
    "Yes",
    "YES",
    "no",
    "No",
    "on",
    "On",
    "ON",
    "off",
    "Off",
    "y",
    "Y",
    "n",
    "N",
    "yEs",
    "null",
    "Null",
    "NULL",
    "nULL",
    "~",
    "",
    // blanks and indicators
    " lead",
    "trail ",
    "\tlead",
    "- item",
    "-",
    "---",
    "...",
    "?",
    "? x",
    ":",
    ":x",
    "[a]",
    "]",
    "{a}",
    "}",
    ",a",
    "#c",
    "&a",
    "*a",
    "!t",
    "|",
    ">",
    "'q",
    "\"q",
    "%p",
    "@a",
    "`b",
    "<<",
    "=",
    "a: b",
    "a #b",
    "a:",
    // control characters and line breaks
    "line1\nline2",
    "trailing\n",
    "cr\r",
    "tab\tin",
    "bell\x07",
    std::string("nul\0x", 5),
    "del\x7F",
    "nel\xC2\x85",
    "ls\xE2\x80\xA8",
    "ps\xE2\x80\xA9",
    "bom\xEF\xBB\xBF",
    "\xC2\x9F",
    // ordinary text that may stay plain
    "back\\slash",
    "quote\"in",
    "it's",
    "a#b",
    "a,b",
    "a:b",
    "https://[::1]:6443",
    "caf\xC3\xA9 \xC3\xBC",
    "~/.kube/config",
    "a - b",
    "x?",
    "100%",
};

TEST(Emit, TrickyStringsReadBackAsTheSameStrings) {
  for (const auto& s : tricky_strings) {
    SCOPED_TRACE(testing::PrintToString(s));
    // Each string is placed both after a key and after a dash, as the writer handles mapping
    // entries and sequence items in separate functions.
    const Value doc = map_of({{"key", Value::string(s)}, {"list", Value{Sequence{Value::string(s)}}}});
    auto text = emit(doc);
    ASSERT_TRUE(text) << text.error().message;
    auto back = parse(*text);
    ASSERT_TRUE(back) << back.error().message;
    const Value* v = back->mapping()->find("key");
    ASSERT_NE(v, nullptr);
    // The kind is checked before the text: an unquoted "007" would keep its characters and still
    // come back as a number.
    ASSERT_TRUE(v->is_string()) << *text;
    EXPECT_EQ(*v->as_string(), s);
    EXPECT_EQ(*back->mapping()->find("list")->sequence()->front().as_string(), s);
    // whatever a YAML 1.1 or 1.2 reader would take for something else is written quoted
    if (resolve_plain(s) != ScalarKind::string || needs_quotes(s)) {
      // Six characters cover `key: ` and the opening quote, and `key` is the first entry, so this
      // looks at the start of the first line, as in `key: "007"`.
      EXPECT_EQ(text->substr(0, 6), "key: \"") << *text;
    }
  }
}

// All the strings share one mapping here, so the comparison also shows that no key was changed,
// lost or moved.
TEST(Emit, TrickyStringsWorkAsKeys) {
  Mapping m;
  for (const auto& s : tricky_strings) m.append(s, Value::string("v"));
  const Value doc{std::move(m)};
  auto text = emit(doc);
  ASSERT_TRUE(text) << text.error().message;
  auto back = parse(*text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(same_tree(*back, doc));
}

// Entries a to h are read from text and i to n are built in code, so both origins of a scalar pass
// through the same writer.
TEST(Emit, KeepsNumbersBoolsAndNullsAsTheirKinds) {
  auto read = parse("a: 007\nb: 0x1F\nc: yes\nd: ~\ne: .inf\nf: 1_000\ng: 60:30\nh: 1e3\n");
  ASSERT_TRUE(read);
  Mapping built = *read->mapping();
  built.append("i", Value::integer(-42));
  built.append("j", Value::floating(0.1));
  built.append("k", Value::floating(1e20));
  built.append("l", Value::floating(2));
  built.append("m", Value::boolean(false));
  built.append("n", Value::null());
  auto text = emit(Value{built});
  ASSERT_TRUE(text) << text.error().message;
  // Numbers that were read keep their spelling, such as `007` and `1_000`, while `~` turns into
  // `null`. The built float 2 is written as `2.0`, since `2` would read back as an integer. The
  // key `n` is quoted because YAML 1.1 readers may take it for a boolean.
  EXPECT_EQ(*text,
            "a: 007\nb: 0x1F\nc: yes\nd: null\ne: .inf\nf: 1_000\ng: 60:30\nh: 1e3\n"
            "i: -42\nj: 0.1\nk: 1.0e+20\nl: 2.0\nm: false\n\"n\": null\n");
  auto back = parse(*text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(same_tree(*back, Value{built}));
}

// Comparing the text byte for byte catches what a tree comparison cannot see, such as indentation.
// The layout covers nested dashes, empty collections kept on one line, and a tagged list whose
// items are indented two columns although untagged ones are not.
TEST(Emit, WritesNestedDocumentsTheWayKubectlDoes) {
  // read and written again unchanged: this is the layout the emitter produces
  const std::string layout =
      "apiVersion: v1\n"
      "clusters:\n"
      "- cluster:\n"
      "    server: https://a:6443\n"
      "    extensions:\n"
      "    - name: x\n"
      "      extension: {}\n"
      "  name: a\n"
      "- name: b\n"
      "  cluster: {}\n"
      "matrix:\n"
      "- - 1\n"
      "  - - 2\n"
      "- []\n"
      "empty: []\n"
      "tagged: !thing\n"
      "  k: v\n"
      "tagged-list: !things\n"
      "  - v\n"
      "multi: \"a\\nb\"\n";
  auto doc = parse(layout);
  ASSERT_TRUE(doc) << doc.error().message;
  auto text = emit(*doc);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, layout);
}

// The root has its own path in the writer. A tagged mapping needs the `---` line to carry its tag,
// whereas a tagged scalar simply follows its tag on the same line.
TEST(Emit, WritesTopLevelScalarsSequencesAndTags) {
  EXPECT_EQ(*emit(Value::string("true")), "\"true\"\n");
  EXPECT_EQ(*emit(Value{Sequence{Value::integer(1), Value::string("x")}}), "- 1\n- x\n");
  EXPECT_EQ(*emit(Value{Mapping{}}), "{}\n");
  Value tagged = map_of({{"a", Value::string("b")}});
  tagged.set_tag("tag:example.com,2024:cfg");
  EXPECT_EQ(*emit(tagged), "--- !<tag:example.com,2024:cfg>\na: b\n");
  Value binary = Value::string("aGk=");
  binary.set_tag("tag:yaml.org,2002:binary");
  EXPECT_EQ(*emit(binary), "!!binary aGk=\n");
}

// The exact message is compared, so a case cannot pass by failing for some other reason. The
// invalid strings are a byte that never occurs in UTF-8, used as a value, and a lead byte without
// its continuation, used as a key.
TEST(Emit, RefusesWhatCannotBeWrittenFaithfully) {
  struct Case {
    Value value;
    const char* message;
  };
  Value bad_tag = Value::string("x");
  bad_tag.set_tag("!has space");
  const Case cases[] = {
      {Value::string("bad\xFF"), "a string is not valid UTF-8"},
      {map_of({{"bad\xC3", Value::null()}}), "a string is not valid UTF-8"},
      {Value{Scalar{ScalarKind::integer, "twelve"}}, "a integer scalar has a text that does not read as one"},
      {Value{Scalar{ScalarKind::boolean, "maybe"}}, "a boolean scalar has a text that does not read as one"},
      {bad_tag, "a tag cannot be written in YAML"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = emit(c.value);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(Emit, RefusesTextThatDoesNotReadBack) {
  // an implicit key longer than 1024 characters cannot be read back by YAML readers
  const Value doc = map_of({{std::string(1100, 'k'), Value::string("v")}});
  // The writer itself accepts this key; the refusal comes from the check that follows it. If
  // `emit` did succeed, the assertion would print the text it returned.
  auto r = emit(doc);
  ASSERT_FALSE(r) << *r;
  EXPECT_EQ(r.error().message, "the written YAML does not read back as written");
}

}  // namespace
}  // namespace quelmar::yaml
