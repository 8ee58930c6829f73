/*
 * Pins down the bytes a command becomes on its way out: the JSON envelope, its Base64 form, the
 * escape sequence around it and the token taken from the environment. Expected values are written
 * out in full and compared exactly, so a change in field order, spacing or padding fails here.
 */
#include "command/command.hpp"

#include <gtest/gtest.h>

#include "state/state.hpp"

namespace kvelm::command {
namespace {

// An unset optional field is left out, as with Term{}, while an empty string is kept, as with
// Hint{""}. Numbers and booleans are written without quotes.
TEST(Envelope, EncodesEveryActionWithItsFieldsInOrder) {
  struct Case {
    Command command;
    std::string json;
  };
  const Case cases[] = {
      {Ns{"default"}, R"({"v":1,"action":"ns","name":"default"})"},
      {Ctx{"kind-dev"}, R"({"v":1,"action":"ctx","name":"kind-dev"})"},
      {Term{}, R"({"v":1,"action":"term"})"},
      {Term{"zsh"}, R"({"v":1,"action":"term","shell":"zsh"})"},
      {Split{2, 3}, R"({"v":1,"action":"split","rows":2,"cols":3})"},
      {Explorer{}, R"({"v":1,"action":"explorer"})"},
      {Rbac{}, R"({"v":1,"action":"rbac"})"},
      {Kubeconfig{}, R"({"v":1,"action":"kubeconfig"})"},
      {Focus{65535}, R"({"v":1,"action":"focus","index":65535})"},
      {Switch{"p1"}, R"({"v":1,"action":"switch","id":"p1"})"},
      {Move{"p1", 2}, R"({"v":1,"action":"move","id":"p1","cell":2})"},
      {Close{""}, R"({"v":1,"action":"close","id":""})"},
      {Settings{}, R"({"v":1,"action":"settings"})"},
      {Settings{"actionWheel"}, R"({"v":1,"action":"settings","section":"actionWheel"})"},
      {Hints{true}, R"({"v":1,"action":"hints","show":true})"},
      {Hints{false}, R"({"v":1,"action":"hints","show":false})"},
      {Hint{""}, R"({"v":1,"action":"hint","text":""})"},
      // Escapes: quote, backslash and control characters; DEL and non-ASCII stay as bytes.
      {Ns{"a\"b\\c"}, R"({"v":1,"action":"ns","name":"a\"b\\c"})"},
      {Hint{"t\tn\n\x01\x1f\x7f"}, "{\"v\":1,\"action\":\"hint\",\"text\":\"t\\tn\\n\\u0001\\u001f\x7f\"}"},
      {Ns{"prüfung-名前"}, R"({"v":1,"action":"ns","name":"prüfung-名前"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(envelope_json(c.command), c.json);
  }
}

// Lengths 0 to 4 cover each padding case: one leftover byte gives "==", two give "=", none gives
// no padding.
TEST(Base64, EncodesWithPaddingAndRoundTripsThroughTheStrictDecoder) {
  struct Case {
    std::string bytes;
    std::string encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"\xff\xfe\xfd", "//79"},
      {std::string("\0\x3e\x3f", 3), "AD4/"},
  };
  // The case starting with a zero byte is built with an explicit length, since a plain literal
  // would end at that byte.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(base64_encode(c.bytes), c.encoded);
    EXPECT_EQ(state::base64_decode_strict(c.encoded), c.bytes);
  }
}

// The layout is ESC ] 5379 ; token ; Base64 of the envelope, closed by BEL.
TEST(OscMessage, IsTheExactSequence) {
  EXPECT_EQ(osc_message(Term{}, "0123abcd"), "\x1b]5379;0123abcd;eyJ2IjoxLCJhY3Rpb24iOiJ0ZXJtIn0=\a");
  // No token: nothing between the two semicolons.
  EXPECT_EQ(osc_message(Explorer{}, ""), "\x1b]5379;;eyJ2IjoxLCJhY3Rpb24iOiJleHBsb3JlciJ9\a");
  // Non-ASCII travels as UTF-8 inside the Base64.
  EXPECT_EQ(osc_message(Ns{"ü"}, "t"),
            "\x1b]5379;t;" + base64_encode("{\"v\":1,\"action\":\"ns\",\"name\":\"\xc3\xbc\"}") + "\a");
}

// Changes the variable between calls, so a value cached by the first call would fail the second
// check. A 0xFF byte cannot occur in UTF-8, so that token counts as absent.
TEST(Token, ComesFromTheEnvironmentAtEachCallAndIsEmptyWhenUnsetOrNotUtf8) {
  ::setenv("KVELM_TOKEN", "abc", 1);
  EXPECT_EQ(current_token(), "abc");
  ::setenv("KVELM_TOKEN", "bad\xff", 1);
  EXPECT_EQ(current_token(), "");
  ::unsetenv("KVELM_TOKEN");
  EXPECT_EQ(current_token(), "");
}

}  // namespace
}  // namespace kvelm::command
