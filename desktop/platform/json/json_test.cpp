/*
 * Checks the JSON reader through its public functions, comparing error messages word for word in
 * most places. A small Sample record with its own Decoder specialisation drives the record tests,
 * either through decode_text or by opening a RecordReader directly. Most tests walk a table of
 * inputs and expected messages, with SCOPED_TRACE naming the input that failed. The later tests
 * cover argument mode, where a duplicate key marks one argument instead of failing the text, and
 * the nesting limit.
 */
#include "json/json.hpp"

#include <gtest/gtest.h>

namespace quelmar::json {
namespace {

// One member for each kind of read: string, boolean, bounded integer, and an optional that may be
// absent or null.
struct Sample {
  std::string name;
  bool enabled = false;
  std::uint16_t port = 0;
  std::optional<std::string> note;
};

// The order is the contract for records given as arrays: element 2 is the port. The array has
// static storage, so the view a reader keeps of it stays valid.
constexpr std::string_view sample_fields[] = {"name", "enabled", "port", "note"};

}  // namespace

// The unnamed namespace is closed around this because a specialisation has to stand in a namespace
// that encloses the primary template. It must also precede the first use of decode_text<Sample>.
template <>
struct Decoder<Sample> {
  static Decoded<Sample> decode(const Json& v) {
    auto r = RecordReader::open(v, "Sample", sample_fields);
    if (!r) return tl::unexpected(r.error());
    Sample s;
    auto read =
        r->read(Field{"name", s.name}, Field{"enabled", s.enabled}, Field{"port", s.port}, Field{"note", s.note});
    // A failed read may have filled some members already; returning the error drops the
    // half-filled record.
    if (!read) return tl::unexpected(read.error());
    return s;
  }
};

namespace {

TEST(JsonDecode, RecordErrorTexts) {
  struct Case {
    const char* input;
    const char* error;  // nullptr: decodes
  };
  // The four-name array form decodes with three elements because the missing one is optional. In
  // the first trailing-text case the object takes 37 bytes and a space, so the stray x is column
  // 39. The repeated `b` fails although the record ignores `a`, since the parser refuses it before
  // any field is looked up.
  const Case cases[] = {
      {R"({"name":"a","enabled":true,"port":80})", nullptr},
      {R"({"name":"a","enabled":true,"port":80,"extra":[1]})", nullptr},
      {R"({"name":"a","enabled":true,"port":80,"note":null})", nullptr},
      {R"(["a",true,80])", nullptr},
      {R"({"enabled":true,"port":80})", "missing field `name`"},
      {R"({"name":"a","name":"b","enabled":true,"port":80})", "duplicate field `name`"},
      {R"({"name":"a","enabled":"a","port":80})", "invalid type: string \"a\", expected a boolean"},
      {R"({"name":"a","enabled":null,"port":80})", "invalid type: null, expected a boolean"},
      {R"({"name":"a","enabled":true,"port":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"name":"a","enabled":true,"port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"name":"a","enabled":true,"port":1.5})", "invalid type: floating point `1.5`, expected u16"},
      {R"({"name":"a","enabled":true,"port":"80"})", "invalid type: string \"80\", expected u16"},
      {R"({"name":5,"enabled":true,"port":80})", "invalid type: integer `5`, expected a string"},
      {R"({"name":{},"enabled":true,"port":80})", "invalid type: map, expected a string"},
      {R"({"name":"a","enabled":true,"port":80,"note":[]})", "invalid type: sequence, expected a string"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 4 elements"},
      {R"(["a",true,80,null,1])", "invalid length 5, expected fewer elements in array"},
      {R"({"name":"a","enabled":true,"port":80} x)", "trailing characters at line 1 column 39"},
      {"{\"name\":\"a\",\n\"enabled\":true,\"port\":80}\n\n  }", "trailing characters at line 4 column 3"},
      {R"({"a":{"b":1,"b":2}})", "duplicate field `b`"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n", "EOF while parsing a value at line 2 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = decode_text<Sample>(c.input);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().message;
    } else {
      // Asserted rather than expected, because reading error() below is only valid on a failed
      // result.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(JsonDecode, FieldReadsFillMembersInOrder) {
  struct Case {
    const char* input;
    const char* error;  // nullptr: reads
    Sample after;       // the members once read, whether or not a field failed
  };
  // every case starts from these members, so that what a read left alone shows
  const Sample before{"old", true, 7, "kept"};
  // `enabled` is read with `keep`, so its absence leaves true in place, while an absent note is
  // emptied. `keep` covers absence only: an explicit null still has to decode and fails. In the
  // `["a"]` case name is filled, enabled kept, and the missing port stops the read before note.
  const Case cases[] = {
      {R"({"name":"a","port":80,"note":"n"})", nullptr, {"a", true, 80, "n"}},
      {R"({"name":"a","enabled":false,"port":80})", nullptr, {"a", false, 80, std::nullopt}},
      {R"({"name":"a","port":80,"note":null})", nullptr, {"a", true, 80, std::nullopt}},
      {R"(["a"])", "invalid length 1, expected struct Sample with 4 elements", {"a", true, 7, "kept"}},
      {R"({"name":"a","port":"80","note":"n"})", "invalid type: string \"80\", expected u16", {"a", true, 7, "kept"}},
      {R"({"name":"a","enabled":null,"port":80})", "invalid type: null, expected a boolean", {"a", true, 7, "kept"}},
      {R"({"enabled":false})", "missing field `name`", before},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto parsed = parse(c.input);
    ASSERT_TRUE(parsed);
    auto r = RecordReader::open(*parsed, "Sample", sample_fields);
    ASSERT_TRUE(r);
    // A fresh copy per case, so nothing read by one case leaks into the next.
    Sample s = before;
    auto read = r->read(Field{"name", s.name}, Field{"enabled", s.enabled, IfAbsent::keep}, Field{"port", s.port},
                        Field{"note", s.note});
    if (c.error == nullptr) {
      EXPECT_TRUE(read) << read.error().message;
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, c.error);
    }
    EXPECT_EQ(s.name, c.after.name);
    EXPECT_EQ(s.enabled, c.after.enabled);
    EXPECT_EQ(s.port, c.after.port);
    EXPECT_EQ(s.note, c.after.note);
  }
}

TEST(JsonDecode, SyntaxErrorsNameTheirPosition) {
  // Covers empty input, an unclosed object, a missing value, a trailing comma, a cut-off literal
  // and a byte that is not valid UTF-8.
  for (const char* text : {"", "{", "{\"a\":}", "[1,]", "tru", "\"\xff\""}) {
    SCOPED_TRACE(text);
    auto r = parse(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find(" at line "), std::string::npos) << r.error().message;
  }
}

TEST(JsonDecode, SyntaxErrorsDoNotQuoteTheText) {
  // The text breaks off inside a string, at a bare word, and after a complete string. The
  // library's message may quote what it read last, so each shows that the quote was cut.
  for (const char* text : {R"({"password":"hunter2)", R"({"token":hunter2})", "[\"s3cr3t\" x]"}) {
    SCOPED_TRACE(text);
    auto r = parse(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.find("hunter2"), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().message.find("s3cr3t"), std::string::npos) << r.error().message;
  }
}

TEST(JsonDecode, UnknownVariantWording) {
  // One, two and three names each take a different branch of the wording.
  constexpr std::string_view one[] = {"a"};
  constexpr std::string_view two[] = {"native", "wsl"};
  constexpr std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(unknown_variant_message("x", one), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant_message("x", two), "unknown variant `x`, expected `native` or `wsl`");
  EXPECT_EQ(unknown_variant_message("x", three), "unknown variant `x`, expected one of `a`, `b`, `c`");
}

TEST(JsonDecode, UnexpectedValuesAreShownLikeTheReader) {
  // A whole double keeps its ".0", which sets it apart from the integer 2 in a message.
  EXPECT_EQ(describe_unexpected(Json(2.0)), "floating point `2.0`");
  EXPECT_EQ(describe_unexpected(Json(false)), "boolean `false`");
  EXPECT_EQ(describe_unexpected(Json("a\"b\n")), "string \"a\\\"b\\n\"");
  // The largest 64-bit unsigned value would print as -1 if it were read as signed.
  EXPECT_EQ(describe_unexpected(Json(std::uint64_t{18446744073709551615ULL})), "integer `18446744073709551615`");
}

TEST(JsonDecode, IntegerBounds) {
  // The exact maximum passes, and one more fails with the full number in the text, which shows
  // that the range is tested before narrowing.
  EXPECT_EQ(decode<std::uint32_t>(Json(4294967295ULL)).value(), 4294967295U);
  EXPECT_EQ(decode<std::uint32_t>(Json(4294967296ULL)).error().message,
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(decode<std::int64_t>(Json(-5)).value(), -5);
  // Fits 32 bits unsigned but exceeds the signed maximum of 2147483647.
  EXPECT_EQ(decode<std::int32_t>(Json(3000000000ULL)).error().message,
            "invalid value: integer `3000000000`, expected i32");
}

TEST(JsonDecode, ContainersDecodeTheirItems) {
  auto v = decode_text<std::vector<std::string>>(R"(["a","b"])");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 2U);
  // The failing item's own message comes back, without its index or the container around it.
  EXPECT_EQ(decode_text<std::vector<std::string>>(R"(["a",1])").error().message,
            "invalid type: integer `1`, expected a string");
  using StringMap = std::map<std::string, std::string>;
  auto m = decode_text<StringMap>(R"({"k":"v"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("k"), "v");
  // The alias is needed here: the macro would split its arguments at the comma inside the map's
  // template list.
  EXPECT_EQ(decode_text<StringMap>("[]").error().message, "invalid type: sequence, expected a map");
}

TEST(JsonDecode, DumpNeverThrowsOnBadUtf8) {
  // The single bad byte becomes U+FFFD, three bytes in UTF-8.
  EXPECT_EQ(dump_compact(Json("a\xff")), "\"a\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace quelmar::json

namespace quelmar::json {
namespace {

TEST(JsonArguments, DuplicatesBelongToTheirArgument) {
  // `pid` is repeated itself, `req` holds a repeat, and `ok` reuses the names `a` and `b` in
  // separate objects, which is no duplicate.
  auto args = parse_arguments(R"({"pid":1,"pid":2,"req":{"a":1,"a":2},"ok":{"a":[{"b":1}]}})");
  ASSERT_TRUE(args) << args.error().message;
  EXPECT_EQ(args->broken.at("pid").message, "duplicate field `pid`");
  EXPECT_EQ(args->broken.at("req").message, "duplicate field `a`");
  EXPECT_EQ(args->broken.count("ok"), 0U);
  // The first value of a repeated argument is the one kept.
  EXPECT_EQ(args->values.at("pid"), 1);
  EXPECT_EQ(args->values.at("ok").dump(), R"({"a":[{"b":1}]})");
  EXPECT_EQ(parse_arguments("[1]").error().message, "invalid type: sequence, expected a map");
  // Text after the object fails the whole call, unlike a duplicate, which is charged to one
  // member.
  EXPECT_FALSE(parse_arguments(R"({"a":1} 2)"));
}

// A repeated argument is read and thrown away; repeats inside it must not pull its storage
// away from under the reader.
TEST(JsonArguments, RepeatsInsideADiscardedArgument) {
  struct Case {
    const char* text;
    const char* broken_a;
  };
  // In the first case the second `a` is set aside while still open, its repeated `z` is set aside
  // as well, and `w` must then still land in the open object. Its message names `a`, not `z`,
  // because the first error noted for an argument stays. In the last case `a` occurs once, so the
  // repeat inside it is named.
  const Case cases[] = {
      {R"({"a":1,"a":{"y":{"z":1,"z":2,"w":3}},"b":2})", "duplicate field `a`"},
      {R"({"a":1,"a":[{"k":1,"k":[2,{"j":1,"j":2,"i":[3]}],"m":4}],"b":2})", "duplicate field `a`"},
      {R"({"a":{"k":1,"k":{"x":1,"x":2,"v":3}},"b":2})", "duplicate field `k`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto args = parse_arguments(c.text);
    ASSERT_TRUE(args) << args.error().message;
    EXPECT_EQ(args->broken.at("a").message, c.broken_a);
    EXPECT_EQ(args->broken.count("b"), 0U);
    // `b` follows the discarded values, so finding it in the result shows that the stack came back
    // to the root object.
    EXPECT_EQ(args->values.at("b"), 2);
  }
}

TEST(JsonDecode, NestingDeeperThanTheLimitIsRefused) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Exactly 128 levels is still accepted; the cases below begin one level deeper.
  EXPECT_TRUE(parse(nested(max_nesting_depth)));
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {nested(max_nesting_depth + 1), "recursion limit exceeded at line 1 column 129"},
      {nested(50000), "recursion limit exceeded at line 1 column 129"},
      {"{\"s\":\"[[{\",\n\"a\":" + std::string(200, '['), "recursion limit exceeded at line 2 column 132"},
  };
  for (const auto& c : cases) {
    // Cut short so that a failure does not print tens of thousands of brackets.
    SCOPED_TRACE(c.text.substr(0, 20));
    auto r = parse(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
  // Too deep a nesting fails the whole call in argument mode too. Five bytes precede the first
  // square bracket and the 128th is refused: column 133.
  auto args = parse_arguments("{\"a\":" + nested(50000) + "}");
  ASSERT_FALSE(args);
  EXPECT_EQ(args.error().message, "recursion limit exceeded at line 1 column 133");
}

}  // namespace
}  // namespace quelmar::json
