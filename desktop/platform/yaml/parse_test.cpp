/*
 * Holds the two YAML readers to their contract by feeding them short texts and checking the trees
 * or errors that come back. The tests of the exact reader go through parse or parse_all and pin
 * kinds, tags, marks, merge results, resource limits and the wording and position of refusals. The
 * last test takes the exact reader as its yardstick: it runs the same texts through parse_all_fast
 * and walks both trees in step. Every test builds its own input, so none depends on another or on
 * their order. Where a result is dereferenced next, ASSERT stands before it and ends the test.
 */
#include "yaml/parse.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "yaml/libyaml_events.hpp"

namespace quelmar::yaml {
namespace {

// Gives back a reference in every case: a missing key, or a map that is no mapping, yields one
// shared static Value. That default Value is null, so a caller sees an absent key and a null one
// alike. The reference to a found value lives only as long as the tree it came from.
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
  // The pairs a/b and c/d differ only in quoting, which is what decides the kind. For h and i the
  // tag decides: "!!str 12" becomes a string although 12 would resolve to an integer, while "!!int
  // 12" agrees with what the plain text resolves to.
  const Case cases[] = {
      {"a", ScalarKind::integer, "007"},
      {"b", ScalarKind::string, "007"},
      {"c", ScalarKind::boolean, "yes"},
      {"d", ScalarKind::string, "yes"},
      {"e", ScalarKind::null, ""},
      {"f", ScalarKind::null, ""},
      {"g", ScalarKind::floating, "1.5"},
      {"h", ScalarKind::string, "12"},
      {"i", ScalarKind::integer, "12"},
      {"j", ScalarKind::string, "text\n"},
      {"k", ScalarKind::string, "plain text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const Scalar* s = at(*doc, c.key).scalar();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->kind, c.kind);
    // Only the kind counts for a null, whether it was written "~" or left out, so the empty text
    // in those two rows is never compared.
    if (c.kind != ScalarKind::null) {
      EXPECT_EQ(s->text, c.text);
    }
    // Standard tags that fit must vanish once folded into the kind, so h and i have no tag left
    // either.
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
  // The node's mark is where its tag begins, not its text: in "  - !custom y" the "!" is the fifth
  // character. Lines and columns count from 1, while yaml-cpp's own count from 0.
  EXPECT_EQ(items[1].mark().line, 4);
  EXPECT_EQ(items[1].mark().column, 5);
  // a standard tag whose text does not fit stays a tagged string
  EXPECT_EQ(entries[2].value.tag(), "tag:yaml.org,2002:int");
  // "nope" does not resolve to an integer, so scalar_value leaves the kind at string and keeps the
  // tag, which lets a caller still see what was asked for.
  EXPECT_TRUE(entries[2].value.is_string());
}

TEST(Parse, ScalarEqualityComparesValues) {
  // Each pair spells one value in two ways: 0x1F is 31, and 1_000.0 and 1e3 are both 1000. NaN
  // equals NaN here, unlike in floating-point comparison. The last pair has the same text but
  // different kinds, and so must differ.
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
  // The closing "---" opens a third document with nothing in it, which counts and reads as null.
  ASSERT_EQ(docs->size(), 3u);
  EXPECT_TRUE((*docs)[1].is_sequence());
  EXPECT_TRUE((*docs)[2].is_null());
  // No document at all is an empty list from parse_all, and parse turns that same empty list into
  // null.
  EXPECT_TRUE(parse_all("# only a comment\n")->empty());
  EXPECT_TRUE(parse("")->is_null());
  auto one = parse("a: 1\n---\nb: 2\n");
  ASSERT_FALSE(one);
  // This error concerns the text as a whole, so the message ends without a line and column.
  EXPECT_EQ(one.error().message, "expected one YAML document, found 2");
}

TEST(Parse, ErrorsCarryTheParserTextAndPosition) {
  struct Case {
    const char* text;
    const char* message;
    int line;
  };
  // Messages are compared in full, so the column is pinned too. For a bad escape it points just
  // past the escape: in a: "pa\qss" the backslash is at column 7, the q at 8, and the error says
  // 9.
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
  // With its ten items a0 holds 11 nodes, and each later level holds one more than ten times the
  // level before: 111, 1,111 and so on, up to over a billion for a8. The running total is about
  // 1.23 million after a5, so the first alias inside a6 passes max_nodes. OnAlias counts before it
  // copies, so that expansion is never built.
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

TEST(Parse, StopsAliasExpansionThatGrowsTheTextPastTheLimit) {
  // one 1 MB string, three levels of ten aliases: 1,000 copies once expanded
  std::string text = "s: &s " + std::string(1'000'000, 'x') + "\n";
  std::string prev = "*s";
  for (int level = 1; level <= 3; ++level) {
    const std::string name = "l" + std::to_string(level);
    text += name + ": &" + name + " [";
    for (int k = 0; k < 10; ++k) text += (k ? ", " : "") + prev;
    text += "]\n";
    prev = "*" + name;
  }
  auto r = parse(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("the YAML document holds more than 64 MiB of text once aliases are expanded", 0),
            0u)
      << r.error().message;
  EXPECT_EQ(r.error().line, 3);
}

TEST(Parse, RefusalsNameTheirRealCause) {
  // sixteen lines of comments, then the offending line, as in a real file
  const std::string head = [] {
    std::string h;
    for (int i = 0; i < 16; ++i) h += "# comment\n";
    return h;
  }();
  std::string many_nodes = head + "a: [";
  // The loop runs max_nodes + 1 times, so the items alone exceed the limit, whatever the mapping,
  // its key and the sequence add.
  for (std::size_t i = 0; i <= max_nodes; ++i) many_nodes += "x,";
  many_nodes += "x]\n";
  std::string deep_block = head;
  // Each dash is indented one column more than the last, so each line opens a sequence inside the
  // one above: 2,000 levels, far past max_depth.
  for (int i = 0; i < 2000; ++i) deep_block += std::string(static_cast<std::size_t>(i), ' ') + "-\n";
  struct Case {
    std::string name;
    std::string text;
    std::string message_start;
  };
  const Case cases[] = {
      {"deep flow sequences", head + "a: " + std::string(3000, '[') + std::string(3000, ']'),
       "the YAML document is nested too deeply at line 17"},
      {"deep flow mappings, long line",
       head + "a: " +
           [] {
             std::string t;
             for (int i = 0; i < 100'000; ++i) t += "{a: ";
             return t;
           }(),
       "the YAML document is nested too deeply at line 17"},
      {"deep flow mappings",
       head + "a: " +
           [] {
             std::string t;
             for (int i = 0; i < 3000; ++i) t += "{a: ";
             return t;
           }(),
       "the YAML document is nested too deeply at line 17"},
      {"deep block sequences", deep_block, "the YAML document is nested too deeply at line"},
      {"many nodes and no alias", many_nodes,
       "the YAML document has more than " + std::to_string(max_nodes) + " nodes at line 17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind(c.message_start, 0), 0u) << r.error().message;
    // None of these texts has an alias, so a message that blames one would send the user looking
    // for the wrong cause.
    EXPECT_EQ(r.error().message.find("alias"), std::string::npos) << r.error().message;
  }
}

TEST(Parse, QuotedKeysShowTheirControlsEscapedAndAreCut) {
  struct Case {
    const char* name;
    std::string key;
    std::string shown;
  };
  // Some literals are split because a \x escape takes in every hex digit after it: "\x07b" would
  // be the single character 0x7b, not BEL followed by b.
  const Case cases[] = {
      {"ESC and BEL",
       "a\x1b]52;c;eA==\x07"
       "b",
       "a\\x1b]52;c;eA==\\x07b"},
      {"C1 CSI and NEL",
       "a\xc2\x9b"
       "31mb\xc2\x85",
       "a\\x9b31mb\\x85"},
      {"right-to-left override",
       "evil\xe2\x80\xae"
       "cod.exe",
       "evil\\u202ecod.exe"},
      {"line break", "a\rb\nc", "a\\rb\\nc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // written double-quoted so that every byte reaches the key
    std::string escaped;
    for (char ch : c.key) {
      // Without the cast, a platform with signed char would see the bytes of multi-byte UTF-8 as
      // negative, hence below 0x20, and escape each one on its own. They have to go in raw. No key
      // here holds a quote or a backslash, which would need escaping as well.
      const auto byte = static_cast<unsigned char>(ch);
      if (byte < 0x20) {
        char buf[12];
        std::snprintf(buf, sizeof buf, "\\u%04x", byte);
        escaped += buf;
      } else {
        escaped += ch;
      }
    }
    const std::string text = "\"" + escaped + "\": 1\n\"" + escaped + "\": 2\n";
    auto r = parse(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "duplicate key \"" + c.shown + "\" at line 2, column 1");
  }
  const std::string huge(2'000'000, 'k');
  auto r = parse("? " + huge + "\n: 1\n? " + huge + "\n: 2\n");
  ASSERT_FALSE(r);
  EXPECT_LT(r.error().message.size(), 400u);
  // The shown key is cut and ends in an ellipsis (U+2026) before the closing quote, so the
  // position after it remains readable.
  EXPECT_NE(r.error().message.find("kkk\xe2\x80\xa6\" at line 3, column 3"), std::string::npos)
      << r.error().message.substr(0, 400);
}

TEST(Parse, EndsOnTokensThatStartNoNode) {
  // yaml-cpp alone reads these as empty documents without ever consuming the token
  struct Case {
    const char* text;
    int line;
  };
  // The first empty document at such a token is let through. The next one starts at the same
  // position, and that repeat is what OnDocumentStart refuses, so the line is that of the token
  // even where good content comes before it.
  const Case cases[] = {{",", 1},
                        {"# my config\n,apiVersion: v1\nkind: Config\n", 2},
                        {"- a\n,\n", 2},
                        {"a: 1\n---\n,\n", 3},
                        {"&a ,\n", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_all(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("did not find expected node content", 0), 0u) << r.error().message;
    EXPECT_EQ(r.error().line, c.line);
  }
}

TEST(Parse, DecodesEveryEscapeIntoUtf8) {
  auto doc = parse("a: \"\\N\\_\\L\\P\\x85\\uFFFE\\U0001F600\"\n\"\\N\": 1\n");
  ASSERT_TRUE(doc) << doc.error().message;
  const auto& entries = doc->mapping()->entries();
  EXPECT_EQ(*entries[0].value.as_string(),
            "\xC2\x85\xC2\xA0\xE2\x80\xA8\xE2\x80\xA9\xC2\x85\xEF\xBF\xBE\xF0\x9F\x98\x80");
  // OnScalar repairs the text before it tells keys from values, so a key gets the same treatment.
  EXPECT_EQ(entries[1].key, "\xC2\x85");
}

TEST(Parse, ResolvesMergeKeysAsKubectlReadsThem) {
  // what kubectl's reader makes of each mapping: a merge sets the keys of its mapping where
  // it stands (replacing keys set before it, replaced by keys after it); of a sequence of
  // mappings the earlier ones win; a quoted "<<" is an ordinary key
  struct Case {
    const char* text;
    const char* read_as;
  };
  // In the second case namespace already has the first place, so the merge changes its value to
  // base there and appends cluster. In the fourth, *u is applied first and *b after it: user and
  // namespace come from u, then b overwrites namespace and adds cluster. Repeated merge keys are
  // no duplicates, because take_key skips that check for them.
  const Case cases[] = {
      {"b: &b {cluster: c1, user: u1}\nd: {<<: *b, namespace: dev}\n",
       "b: {cluster: c1, user: u1}\nd: {cluster: c1, user: u1, namespace: dev}\n"},
      {"b: &b\n  cluster: c1\n  namespace: base\nd:\n  namespace: dev\n  <<: *b\n",
       "b: {cluster: c1, namespace: base}\nd: {namespace: base, cluster: c1}\n"},
      {"b: &b {cluster: c1, namespace: base}\nd: {<<: *b, namespace: dev}\n",
       "b: {cluster: c1, namespace: base}\nd: {cluster: c1, namespace: dev}\n"},
      {"b: &b {cluster: c1, namespace: b}\nu: &u {user: u1, namespace: u}\nd:\n  <<: [*b, *u]\n",
       "b: {cluster: c1, namespace: b}\nu: {user: u1, namespace: u}\nd: {user: u1, namespace: b, cluster: c1}\n"},
      {"d: {<<: [{a: 1}, {a: 2, b: 2}], <<: {c: 3}, !!merge <<: {e: 5}}\n", "d: {a: 1, b: 2, c: 3, e: 5}\n"},
      {"d: {\"<<\": {a: 1}}\n", "d: {\"<<\": {a: 1}}\n"},
      {"- &m {a: 1}\n- {<<: *m, <<: *m}\n", "- {a: 1}\n- {a: 1}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = parse(c.text);
    ASSERT_TRUE(doc) << doc.error().message;
    auto expected = parse(c.read_as);
    ASSERT_TRUE(expected) << expected.error().message;
    EXPECT_EQ(*doc, *expected);
  }
  // An alias to a sequence is refused although the same sequence written in place is accepted; an
  // alias may only stand for a mapping. One wrong item spoils the whole sequence, and a sequence
  // nested in it is not flattened.
  for (const char* bad : {"d: {<<: x}\n", "d: {<<: ~}\n", "d: {<<: [{a: 1}, x]}\n", "s: &s [{a: 1}]\nd: {<<: *s}\n",
                          "d: {<<: [[{a: 1}]]}\n"}) {
    SCOPED_TRACE(bad);
    auto r = parse(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("a merge key needs a mapping or a sequence of mappings as its value", 0), 0u)
        << r.error().message;
  }
}

TEST(Parse, RefusesSelfReferenceThroughAnAlias) {
  // An anchor is remembered only when its node is finished, so *x finds nothing while the sequence
  // is still open and is refused there, with no endless expansion.
  auto r = parse("a: &x [1, *x]\n");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("nested too deeply"), std::string::npos);
}

// Same shape, keys, kinds, texts and tags: stricter than ==, which compares scalars by value.
void expect_same_tree(const Value& a, const Value& b, const std::string& where = "$") {
  // The path grows with the recursion, as in $.list[0].x, and is printed with a failure to show
  // which node differs.
  SCOPED_TRACE(where);
  EXPECT_EQ(a.tag(), b.tag());
  if (const auto* sa = a.scalar()) {
    const auto* sb = b.scalar();
    // ASSERT leaves only this call, so the callers go on to compare the remaining siblings.
    ASSERT_NE(sb, nullptr);
    EXPECT_EQ(sa->kind, sb->kind);
    EXPECT_EQ(sa->text, sb->text);
  } else if (const auto* qa = a.sequence()) {
    const auto* qb = b.sequence();
    ASSERT_NE(qb, nullptr);
    // Equal sizes must be settled first, since the loop indexes both sequences by the length of
    // one.
    ASSERT_EQ(qa->size(), qb->size());
    for (std::size_t i = 0; i < qa->size(); ++i)
      expect_same_tree((*qa)[i], (*qb)[i], where + "[" + std::to_string(i) + "]");
  } else {
    const auto* ma = a.mapping();
    const auto* mb = b.mapping();
    ASSERT_NE(ma, nullptr);
    ASSERT_NE(mb, nullptr);
    ASSERT_EQ(ma->size(), mb->size());
    for (std::size_t i = 0; i < ma->size(); ++i) {
      EXPECT_EQ(ma->entries()[i].key, mb->entries()[i].key);
      expect_same_tree(ma->entries()[i].value, mb->entries()[i].value, where + "." + ma->entries()[i].key);
    }
  }
}

// Takes the events and keeps nothing.
struct Events final : YAML::EventHandler {
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

TEST(Parse, TheFastReaderGivesTheSameTreesAndTheSameErrors) {
  // The anchors text defines &a twice: copy gets the sequence and latest gets 5, because an alias
  // means the most recent definition before it.
  const char* const texts[] = {
      "a: 007\nb: \"007\"\nc: yes\nd: 'yes'\ne: ~\nf:\ng: 1.5\nh: !!str 12\ni: !!int 12\nj: |\n  text\nk: plain text\n",
      "n: null\nN: Null\nu: NULL\nq: 'null'\nt: !!null ''\ns: !!str\nx: !custom v\ny: !<tag:example.com,2024:x> w\n",
      "a: 1\n---\n- b\n---\n",
      "# only a comment\n",
      "",
      "---\n",
      "%YAML 1.1\n%TAG !e! tag:example.com,2024:\n---\nv: !e!thing 1\n...\n",
      "a: \"\\N\\_\\L\\P\\x85\\uFFFE\\U0001F600\"\n\"\\N\": 1\n",
      "base: &b {x: 1, y: 2}\nother:\n  <<: *b\n  y: 3\nlist:\n  <<: [*b, {z: 4}]\n'<<': quoted\n",
      "anchor: &a [1, &c two, {k: v}]\ncopy: *a\nagain: *c\nredefined: &a 5\nlatest: *a\n",
      "lit: |\n  one\n   two\n\n  three\nkeep: |+\n  kept\n\nstrip: >-\n  folded\n  line\n\n  para\nind: |2\n    "
      "indented\n",
      "plain: a\n  multi line\n  plain\nsq: 'it''s\n  folded'\ndq: \"esc\\ttab\n  next\"\n",
      "flow: {a: [1, 2, {b: c}], 'd e': f, g: }\nempty: []\nnone: {}\n",
      "- - nested\n  - seq\n- key: v\n  other: w\n-\n- ? complex\n  : value\n",
      "crlf: 1\r\nnext: two\r\n",
      "\xEF\xBB\xBF"
      "bom: yes\n",
      "tab:\t\"after tab\"\nunicode: h\xC3\xA9llo \xE2\x9C\x93\n",
      "0x1F: hex\n1_000: under\n.inf: inf\n-.Inf: ninf\n.NaN: nan\non: off\n",
      "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: https://10.0.0.1:6443\n"
      "    certificate-authority-data: LS0tLS1CRUdJTg==\ncontexts:\n- name: x\n  context: {cluster: c, user: u, "
      "namespace: team}\ncurrent-context: x\nusers:\n- name: u\n  user:\n    exec:\n      command: aws\n      args: "
      "[eks, get-token]\n      env: null\n",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    Events events;
    // parse_all_fast falls back to parse_all without a sign, so equal trees alone would not show
    // that libyaml can read the text. The handler here ignores the events, so none of the tree's
    // rules can interfere.
    EXPECT_TRUE(detail::drive_with_libyaml(text, events)) << "read by libyaml, not by the fallback";
    auto exact = parse_all(text);
    auto fast = parse_all_fast(text);
    ASSERT_TRUE(exact) << exact.error().message;
    ASSERT_TRUE(fast) << fast.error().message;
    ASSERT_EQ(exact->size(), fast->size());
    // Marks are left out of the comparison, as the two parsers may place a node a column apart.
    // Document order counts, since the trees are paired by index.
    for (std::size_t i = 0; i < exact->size(); ++i) expect_same_tree((*exact)[i], (*fast)[i]);
  }
  // refused by libyaml, by the tree's rules, or by both: the error is the exact reader's
  const char* const broken[] = {
      "a: [1, 2\nb: 3\n", "a: 1\nb: 2\na: 3\n", "[a]: 1\n",      "a: *nothing\n", "a: \"pa\\qss\"\n",
      "a: \"\\uD800\"\n", "a: &x [*x]\n",       "contexts: [\n", "a: b: c\n",     "- a\nb: c\n",
      "key: 'unclosed\n", "null: 1\n",          "a: \x01\x02\n", "]\n",           "a: 1\n  b: 2\n",
  };
  for (const char* text : broken) {
    SCOPED_TRACE(text);
    auto exact = parse_all(text);
    auto fast = parse_all_fast(text);
    EXPECT_EQ(exact.has_value(), fast.has_value());
    if (!exact && !fast) {
      // Here the column must match as well: a refused text is read again by parse_all, so the fast
      // reader's error carries the exact reader's marks and not libyaml's.
      EXPECT_EQ(fast.error().message, exact.error().message);
      EXPECT_EQ(fast.error().line, exact.error().line);
      EXPECT_EQ(fast.error().column, exact.error().column);
    }
  }
}

}  // namespace
}  // namespace quelmar::yaml
