/*
 * Table-driven checks of how plain text resolves to a kind and how a string is written. The
 * resolver table pins one expected kind per spelling, the quoting test requires a set of
 * non-string spellings to be quoted, and the formatting tests compare exact output text or the
 * error message. The tests share no state, and each loop names its current input in the trace so
 * that a failure points at one row.
 */
#include "yaml/scalar.hpp"

#include <gtest/gtest.h>

namespace quelmar::yaml {
namespace {

TEST(ResolvePlain, ReadsEveryNumberBoolAndNullFormOfYaml11And12) {
  struct Case {
    const char* text;
    ScalarKind kind;
  };
  // The string rows near the end are near misses that fix the edges of the patterns. "60:61" fails
  // because a group after the first colon stops at 59, while the first group has no such limit.
  // "_1" has no sign before its underscore, "0x" has no digits, and "+.nan" fails because a sign
  // is accepted on infinity but not on NaN.
  const Case cases[] = {
      {"", ScalarKind::null},
      {"~", ScalarKind::null},
      {"null", ScalarKind::null},
      {"NULL", ScalarKind::null},
      {"true", ScalarKind::boolean},
      {"False", ScalarKind::boolean},
      {"yes", ScalarKind::boolean},
      {"NO", ScalarKind::boolean},
      {"on", ScalarKind::boolean},
      {"Off", ScalarKind::boolean},
      {"y", ScalarKind::boolean},
      {"N", ScalarKind::boolean},
      {"0", ScalarKind::integer},
      {"007", ScalarKind::integer},
      {"-42", ScalarKind::integer},
      {"+1", ScalarKind::integer},
      {"0x1F", ScalarKind::integer},
      {"0o17", ScalarKind::integer},
      {"0b1010", ScalarKind::integer},
      {"1_000", ScalarKind::integer},
      {"190:20:30", ScalarKind::integer},
      {"60:30", ScalarKind::integer},
      {"09", ScalarKind::integer},
      {"1.5", ScalarKind::floating},
      {"1e3", ScalarKind::floating},
      {"1E-3", ScalarKind::floating},
      {".5", ScalarKind::floating},
      {"-.5e+3", ScalarKind::floating},
      {"1.", ScalarKind::floating},
      {"1_0.5", ScalarKind::floating},
      {"1_0e3", ScalarKind::floating},
      {"190:20:30.15", ScalarKind::floating},
      {".inf", ScalarKind::floating},
      {"-.Inf", ScalarKind::floating},
      {".NaN", ScalarKind::floating},
      {"1.2.3", ScalarKind::floating},
      {"nULL", ScalarKind::string},
      {"yEs", ScalarKind::string},
      {"0x", ScalarKind::string},
      {"1a", ScalarKind::string},
      {".", ScalarKind::string},
      {"_1", ScalarKind::string},
      {"60:61", ScalarKind::string},
      {"inf", ScalarKind::string},
      {"+.nan", ScalarKind::string},
      {"kind-kind", ScalarKind::string},
      {"2001-12-14", ScalarKind::string},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(resolve_plain(c.text), c.kind);
  }
}

// The implication runs one way only: "2001-12-14" resolves to a string, yet needs_quotes still
// returns true for it because it starts with a digit.
TEST(NeedsQuotes, CoversEveryTextTheResolverReadsAsNonString) {
  const char* non_strings[] = {"007",  "0x1F", "0o17",  "1e3",  ".5", "1_000", "+1",   "60:30",
                               ".inf", ".nan", "-.inf", "yes",  "No", "ON",    "off",  "y",
                               "N",    "true", "FALSE", "null", "~",  "",      "0b11", "1:2.5"};
  for (const char* s : non_strings) {
    SCOPED_TRACE(s);
    // Confirms that the row belongs in this table before its quoting is checked.
    EXPECT_NE(resolve_plain(s), ScalarKind::string);
    EXPECT_TRUE(needs_quotes(s));
  }
}

TEST(FormatString, QuotesWithEscapesAndLeavesSafeTextPlain) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Position decides several rows: a double quote forces quoting at the start of the text but not
  // in the middle, and a backslash is escaped only once something else has forced quotes. The NUL
  // row passes its length, since construction from a plain literal would stop at the zero byte.
  const Case cases[] = {
      {"prod", "prod"},
      {"https://[::1]:6443", "https://[::1]:6443"},
      {"arn:aws:eks:eu-west-1:123:cluster/a", "arn:aws:eks:eu-west-1:123:cluster/a"},
      {"it's", "it's"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"007", "\"007\""},
      {"a: b", "\"a: b\""},
      {"say \"hi\"", "say \"hi\""},
      {"\"q\"", "\"\\\"q\\\"\""},
      {"back\\slash", "back\\slash"},
      {"- x", "\"- x\""},
      {"line1\nline2", "\"line1\\nline2\""},
      {"tab\there", "\"tab\\there\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"bell\x07", "\"bell\\a\""},
      {"del\x7F", "\"del\\x7F\""},
      {"nel\xC2\x85", "\"nel\\u0085\""},
      {"ls\xE2\x80\xA8", "\"ls\\L\""},
      {"bom\xEF\xBB\xBF", "\"bom\\uFEFF\""},
      {"nonchar\xEF\xBF\xBE", "\"nonchar\\uFFFE\""},
      {"\xEF\xBF\xBF", "\"\\uFFFF\""},
      {"private\xEE\x80\x80 \xF0\x9F\x98\x80", "private\xEE\x80\x80 \xF0\x9F\x98\x80"},
      {"\x01\\", "\"\\x01\\\\\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = format_string(c.in);
    // Stops here on failure, because the next line dereferences the result.
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.out);
  }
}

TEST(FormatString, RefusesInvalidUtf8) {
  // The byte 0xFF cannot occur anywhere in valid UTF-8.
  auto r = format_string("bad\xFF");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "a string is not valid UTF-8");
}

}  // namespace
}  // namespace quelmar::yaml
