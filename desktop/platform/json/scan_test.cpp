/*
 * Holds scan() against nlohmann's own SAX parser, which serves as the reference, so no expected
 * result is written down for a text. Two recorders turn the events of each parser into the same
 * short strings, and expect_like_reference() compares first the verdicts and then the lists. One
 * test feeds it chosen edge cases, another feeds it random edits of a valid text. The last test
 * needs no reference: it checks that a handler can stop the pass.
 */
#include "json/scan.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

namespace quelmar::json {
namespace {

// The events of a pass, one text each, so that the scan can be held against nlohmann's SAX.
class Recorder final : public ScanHandler {
 public:
  std::vector<std::string> events;
  bool start_object() override { return add("{"); }
  bool key(std::string_view k) override { return add("k:" + std::string(k)); }
  bool end_object() override { return add("}"); }
  bool start_array() override { return add("["); }
  bool end_array() override { return add("]"); }
  bool string(std::string_view v) override { return add("s:" + std::string(v)); }
  // ScanHandler does not say which scalar it met, so one mark stands for them all, and a wrong
  // kind of scalar would not show here.
  bool scalar() override { return add("v"); }

 private:
  bool add(std::string e) {
    events.push_back(std::move(e));
    return true;
  }
};

// Has to word each event exactly as Recorder does. The null, boolean and number callbacks
// therefore all collapse into "v", and the element counts given to the start callbacks are
// dropped.
class ReferenceRecorder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<std::string> events;
  bool null() override { return add("v"); }
  bool boolean(bool) override { return add("v"); }
  bool number_integer(number_integer_t) override { return add("v"); }
  bool number_unsigned(number_unsigned_t) override { return add("v"); }
  bool number_float(number_float_t, const string_t&) override { return add("v"); }
  bool string(string_t& v) override { return add("s:" + v); }
  bool binary(binary_t&) override { return add("v"); }
  bool start_object(std::size_t) override { return add("{"); }
  bool key(string_t& k) override { return add("k:" + k); }
  bool end_object() override { return add("}"); }
  bool start_array(std::size_t) override { return add("["); }
  bool end_array() override { return add("]"); }
  // Returning false makes sax_parse() report a refusal as its result, which can be compared with
  // that of scan().
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool add(std::string e) {
    events.push_back(std::move(e));
    return true;
  }
};

// Whether the scan accepts the text as nlohmann does and, when both accept, reports the same
// events.
void expect_like_reference(const std::string& text) {
  SCOPED_TRACE(testing::PrintToString(text));
  Recorder ours;
  ReferenceRecorder theirs;
  const bool accepted = scan(text, ours);
  const bool reference = nlohmann::json::sax_parse(text, &theirs);
  // Ends only this function, not the test that called it. Events are compared just for accepted
  // texts, because on a refused one the two parsers may have reported different amounts before
  // stopping.
  ASSERT_EQ(accepted, reference);
  if (accepted) {
    EXPECT_EQ(ours.events, theirs.events);
  }
}

TEST(JsonScan, AcceptsAndReportsWhatTheReferenceParserDoes) {
  // Raw literals carry JSON escapes through to the parsers unchanged; ordinary ones put actual
  // bytes into the text, such as controls or broken UTF-8. The case with a NUL passes its length,
  // 5, since the string would otherwise end at the NUL.
  const std::vector<std::string> cases = {
      // values and nesting
      "{}", "[]", "0", "-0", "12", "\"\"", "true", "false", "null", " \t\r\n[ 1 , 2 ]\n",
      R"({"items":[{"metadata":{"name":"a"}},{"metadata":{}},{}],"kind":"List"})", R"([[[[]]],{"a":{"b":[{}]}}])",
      R"({"a":1,"a":2})",
      // strings: escapes, surrogates, controls, UTF-8
      R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u0041\u00e9\u20AC\ud83d\ude00")", R"("\u0000")", R"("\ud83d")", R"("\ude00")",
      R"("\ud83d\u0041")", R"("\ud83dx")", R"("\x")", R"("\u12")", R"("\u12G4")", "\"a\x01\"", "\"a\x1f\"", "\"\x7f\"",
      "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"", "\"\xc0\xaf\"", "\"\xc1\xbf\"", "\"\xe0\x80\xaf\"",
      "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xf5\x80\x80\x80\"", "\"\xc3\"", "\"\xe2\x82\"", "\"\x80\"",
      "\"\xff\"", "\"\xc3\xa9", "\"abc", "\"",
      // CR, ESC, C1 controls and HTML in names
      "{\"name\":\"a\\rb\\u001b[31m\\u0085<script>\"}", "{\"name\":\"\xc2\x85\xc2\x9b\"}",
      // numbers
      "1.5", "-1.5e10", "1E+2", "1e-2", "0.0", "01", "-", "-a", "1.", ".5", "1e", "1e+", "+1", "1e400", "-1e400",
      "1e-400", "0.0000001e-400", "1.7976931348623157e308", "1.8e308", "123456789012345678901234567890",
      std::string("1") + std::string(400, '0'), "-9223372036854775808", "18446744073709551616", "0x10", "NaN",
      "Infinity", "1 2",
      // literals and structure
      "tru", "nul", "falsey", "[1,]", "[,1]", "{\"a\":1,}", "{\"a\"}", "{\"a\" 1}", "{1:2}", "{\"a\":1 \"b\":2}",
      "[1 2]", "[", "]", "{", "}", "[}", "{]", "", " ", "{}{}", "[] x", "\xef\xbb\xbf[1]", "\xef\xbb[1]", "\xef[1]",
      "[\xef\xbb\xbf]", std::string("[1,\0]", 5), std::string(300, '[') + std::string(300, ']')};
  for (const auto& text : cases) expect_like_reference(text);
}

TEST(JsonScan, AgreesWithTheReferenceOnMutatedTexts) {
  const std::string base = R"({"apiVersion":"meta.k8s.io/v1","items":[{"kind":"PartialObjectMetadata","metadata":)"
                           R"({"name":"d\u00e9j\u00e0-vu","labels":{"a":"b"},"n":[1,-2.5e3,true,false,null]}},)"
                           "{\"metadata\":{\"name\":\"caf\xc3\xa9\"}}],\"kind\":\"PartialObjectMetadataList\"}";
  // Mixes structure, escape letters, digits, control bytes and pieces of UTF-8 sequences, so that
  // an edit often lands near something the grammar cares about.
  const std::string alphabet = "{}[]\",:\\/u0123456789abefnrtlsE+-. \t\n\x01\x7f\xc3\xa9\xed\xf0\x80";
  // The fixed seed gives the same texts in every run, so a disagreement can be reproduced. Plain
  // remainders keep it so, where the standard distributions may differ between libraries.
  std::mt19937 random(7);
  for (int round = 0; round < 4000; ++round) {
    std::string text = base;
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      // May equal the size, which lets an insertion append. Erasing and replacing skip that
      // position, so a round can make fewer changes than it drew.
      const std::size_t at = random() % (text.size() + 1);
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0: text.insert(text.begin() + static_cast<long>(at), c); break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = c;
          break;
      }
    }
    expect_like_reference(text);
    // Stops at the first differing verdict; differing events are not fatal and let the rounds go
    // on.
    if (HasFatalFailure()) return;
  }
}

TEST(JsonScan, AHandlerThatStopsFailsThePass) {
  class StopAtKey final : public ScanHandler {
   public:
    bool start_object() override { return true; }
    bool key(std::string_view k) override { return k != "stop"; }
    bool end_object() override { return true; }
    bool start_array() override { return true; }
    bool end_array() override { return true; }
    bool string(std::string_view) override { return true; }
    bool scalar() override { return true; }
  } handler;
  // The first text shows that this handler lets a pass succeed. The second is valid JSON too, so
  // its failure can come only from key() returning false.
  EXPECT_TRUE(scan(R"({"go":1})", handler));
  EXPECT_FALSE(scan(R"({"go":1,"stop":2})", handler));
}

}  // namespace
}  // namespace quelmar::json
