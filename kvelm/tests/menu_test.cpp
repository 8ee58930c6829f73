/*
 * Tests the menu without a terminal: the filter, the text helpers, what each picker lists and
 * sends, the drawn screens, and the key decoder. Pickers are built from literal inputs and their
 * on_pick is called directly, so neither kubectl nor an event loop is involved. Drawn screens come
 * back as byte strings, which screen_rows splits into plain rows and controls_left searches for
 * stray control characters. Tests that depend on non-ASCII letters or widths use the Utf8Locale
 * fixture.
 */
#include "tui/menu.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "state/text.hpp"

namespace kvelm::tui {
namespace {

// Turns a rejected value into "none", so accepted and refused picks share one expected column.
std::string json_of(const std::optional<Command>& command) {
  return command ? command::envelope_json(*command) : "none";
}

// The text of each screen row, colours and cursor moves taken out.
std::vector<std::string> screen_rows(const std::string& bytes) {
  std::vector<std::string> rows;
  // Each row is expected to begin with a cursor move to column 1, which serves as the separator.
  const std::regex position("\x1b\\[[0-9]+;1H");
  const std::regex colour("\x1b\\[[0-9;]*m");
  // Submatch -1 yields the text between the moves. The first piece is what precedes the first
  // move, so the loop steps over it.
  std::sregex_token_iterator it(bytes.begin(), bytes.end(), position, -1), end;
  for (++it; it != end; ++it) rows.push_back(std::regex_replace(it->str(), colour, ""));
  return rows;
}

// Sets up UTF-8 character handling before each test; matching "är" against "Ärger" and measuring
// the frame characters rely on it.
class Utf8Locale : public ::testing::Test {
 protected:
  void SetUp() override { text::use_utf8_ctype(); }
};

using Filter = Utf8Locale;

// The results are indexes into the unfiltered list, in its order. "KUBE" finds entries 1 and 2
// whichever case they are written in, and an empty filter keeps all five.
TEST_F(Filter, MatchesLowerCasedSubstringsAndKeepsOrder) {
  const std::vector<Entry> entries{Entry::plain("default"), Entry::plain("kube-system"), Entry::plain("KUBE-public"),
                                   Entry::plain("Ärger"), Entry::plain("quiet")};
  struct Case {
    std::string filter;
    std::vector<std::size_t> shown;
  };
  const Case cases[] = {
      {"", {0, 1, 2, 3, 4}}, {"KUBE", {1, 2}}, {"kube-p", {2}}, {"q", {4}}, {"är", {3}}, {"zzz", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(filtered(entries, c.filter), c.shown);
  }
}

// The dots count towards the width: at 12, nine characters of text and three dots remain. At 3, a
// longer text gives nothing rather than bare dots, while "abc" fits as it is. The five umlaut
// characters take ten bytes, so counting bytes would cut them differently.
TEST(FitHint, CutsByCharactersWithAnEllipsis) {
  struct Case {
    std::string text;
    std::size_t width;
    std::string fitted;
  };
  const Case cases[] = {
      {"switch the active namespace", 12, "switch th..."},
      {"short", 5, "short"},
      {"short", 4, "s..."},
      {"short", 3, ""},
      {"abc", 3, "abc"},
      {"", 0, ""},
      {"äöüßé", 4, "ä..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " @" + std::to_string(c.width));
    EXPECT_EQ(fit_hint(c.text, c.width), c.fitted);
  }
}

// 65535 and 65536 sit on either side of the limit. The twenty-digit value does not fit 64 bits
// either, so it checks that the sum cannot wrap round into range.
TEST(ParseU16, AcceptsTrimmedDecimalWithOptionalPlus) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> value;
  };
  const Case cases[] = {{"2", 2},
                        {" +7 ", 7},
                        {"65535", 65535},
                        {"65536", std::nullopt},
                        {"", std::nullopt},
                        {"+", std::nullopt},
                        {"-1", std::nullopt},
                        {"1x", std::nullopt},
                        {"99999999999999999999", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_u16(c.text), c.value);
  }
}

// on_pick works from the value alone and does not look it up in the entries: a focus picker built
// from no cells still turns "2" into a command. "70000" gives none because it exceeds 65535, and
// "x3" because the row count is missing.
TEST(Pickers, ValuesBecomeCommands) {
  struct Case {
    Picker picker;
    std::string value;
    std::string json;
  };
  const Case cases[] = {
      {build_shell_picker({"zsh"}), "(default shell)", R"({"v":1,"action":"term"})"},
      {build_shell_picker({"zsh"}), "zsh", R"({"v":1,"action":"term","shell":"zsh"})"},
      {build_split_picker(), "2x3", R"({"v":1,"action":"split","rows":2,"cols":3})"},
      {build_split_picker(), "x3", "none"},
      {build_settings_picker(), "actionWheel", R"({"v":1,"action":"settings","section":"actionWheel"})"},
      {build_focus_picker({}), "2", R"({"v":1,"action":"focus","index":2})"},
      {build_focus_picker({}), "70000", "none"},
      {build_switch_picker({}), "p1", R"({"v":1,"action":"switch","id":"p1"})"},
      {build_close_picker({}), "p1", R"({"v":1,"action":"close","id":"p1"})"},
      {build_namespace_picker({}), "kube-system", R"({"v":1,"action":"ns","name":"kube-system"})"},
      {build_context_picker({}, std::nullopt), "dev", R"({"v":1,"action":"ctx","name":"dev"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.picker.title + ": " + c.value);
    EXPECT_EQ(json_of(c.picker.on_pick(c.value)), c.json);
  }
}

TEST(Pickers, EntriesFromTheInputs) {
  // A shell profile named like the default entry still means the default shell.
  const auto shells = build_shell_picker({"(default shell)", "bash"});
  // The default entry comes first, followed by the two profiles, so entries[1] is the profile that
  // shares its name.
  ASSERT_EQ(shells.entries.size(), 3u);
  EXPECT_EQ(json_of(shells.on_pick(shells.entries[1].value)), R"({"v":1,"action":"term"})");

  const auto split = build_split_picker();
  std::vector<std::string> labels;
  for (const auto& e : split.entries) labels.push_back(e.label);
  // Rows vary slowest: all three column counts for one row, then the next row.
  EXPECT_EQ(labels, (std::vector<std::string>{"1x1", "1x2", "1x3", "2x1", "2x2", "2x3", "3x1", "3x2", "3x3"}));

  // Covers a cell without a title, one with spaces around it and one of spaces only. The first and
  // last both read "(empty)", the middle one is trimmed, and numbering starts at 1 in labels and
  // values alike.
  const std::vector<state::Cell> cells{{std::nullopt}, {" pods "}, {"  "}};
  const auto entries = cell_entries(cells);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].label, "1  (empty)");
  EXPECT_EQ(entries[1].label, "2  pods");
  EXPECT_EQ(entries[1].value, "2");
  EXPECT_EQ(entries[2].label, "3  (empty)");

  // The second part of the result is the label of an active panel, not its id. Both "b" and "c"
  // are active here, and "b" decides; with no active panel there is no current label.
  const auto [panels, current] =
      panel_entries({{"a", "bash", false}, {"b", "pods", true}, {"c", "bash", true}, {"d", "pods", false}});
  EXPECT_EQ(current, "pods");  // the first active one
  EXPECT_EQ(panels[3].value, "d");
  EXPECT_EQ(panel_entries({{"a", "bash", false}}).second, std::nullopt);

  // With no names to list, the error text takes the place of "nothing found", so the user sees why
  // the list is empty.
  struct Case {
    state::KubectlResult result;
    std::size_t entries;
    std::string empty;
  };
  const Case results[] = {{{{"a", "b"}, std::nullopt}, 2, ""},
                          {{{}, std::nullopt}, 0, "nothing found"},
                          {{{}, "could not run kubectl: No such file or directory"},
                           0,
                           "could not run kubectl: No such file or directory"}};
  for (const auto& c : results) {
    SCOPED_TRACE(c.empty);
    const auto out = split_result(c.result);
    EXPECT_EQ(out.entries.size(), c.entries);
    EXPECT_EQ(out.empty, c.empty);
  }
}

using Drawing = Utf8Locale;

TEST_F(Drawing, MainScreenFitsHintsToTheWidth) {
  struct Case {
    int cols;
    std::string row;  // the Namespace row inside the frame
  };
  // The frame takes 2 columns and the hint starts 26 columns into the inside. At 40 columns that
  // leaves 38 - 26 = 12 for the hint, at 31 only 3, where fit_hint gives nothing, and at 80 the
  // whole hint fits with 25 spaces after it.
  const Case cases[] = {
      {40, "│  Namespace               switch th...│"},
      {31, "│  Namespace" + std::string(18, ' ') + "│"},
      {80, "│  Namespace               switch the active namespace" + std::string(25, ' ') + "│"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cols);
    const auto rows = screen_rows(draw_actions({c.cols, 16}, 0));
    ASSERT_EQ(rows.size(), 16u);
    EXPECT_EQ(rows[1], c.row);
    EXPECT_EQ(text::display_width(rows[0]), static_cast<std::size_t>(c.cols));
    // substr counts bytes: the corner character takes 3 in UTF-8 and " kvelm " takes 7.
    EXPECT_EQ(rows[0].substr(0, 3 + 7), "╭ kvelm ");
    std::string help = " up/down arrows move   enter select   esc quit  ";
    // The help text is 48 characters long, so this cuts it at 31 and 40 columns and pads it at 80.
    help.resize(static_cast<std::size_t>(c.cols), ' ');
    EXPECT_EQ(rows[15], help);
  }
}

// Of six rows, two go to the frame and one to the help line, leaving three for actions.
// Highlighting index 11, the last, scrolls the list so that indexes 9 to 11 show, with "Close
// panel" at the top.
TEST_F(Drawing, ShortFramesKeepTheHighlightedActionVisible) {
  const auto rows = screen_rows(draw_actions({60, 6}, 11));
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_NE(rows[3].find("Settings"), std::string::npos);
  EXPECT_NE(rows[1].find("Close panel"), std::string::npos);
}

TEST_F(Drawing, PickerShowsFilterMarkerAndEmptyTexts) {
  Picker picker = build_context_picker({{"dev", "prod"}, std::nullopt}, "prod");
  auto rows = screen_rows(draw_picker({40, 8}, picker, "", 0));
  ASSERT_EQ(rows.size(), 8u);
  // rfind with position 0 can match only at the start, so a result of 0 means the row begins with
  // this text.
  EXPECT_EQ(rows[0].rfind(" / type to filter", 0), 0u);
  EXPECT_EQ(rows[1].rfind("╭Context─", 0), 0u);
  EXPECT_EQ(rows[3].rfind("│  prod  (current)", 0), 0u);

  rows = screen_rows(draw_picker({40, 8}, picker, "zz", 0));
  EXPECT_EQ(rows[0].rfind(" / zz", 0), 0u);
  // A filter that matches nothing has its own message; the picker's `empty` text is for a list
  // that had no entries to begin with.
  EXPECT_EQ(rows[2].rfind("│  nothing found", 0), std::string::npos);  // the list was not empty
  EXPECT_EQ(rows[2].rfind("│  no matches", 0), 0u);

  picker = build_close_picker({});
  rows = screen_rows(draw_picker({40, 8}, picker, "", 0));
  EXPECT_EQ(rows[2].rfind("│  no panels are open", 0), 0u);
}

// What is left of a screen once kvelm's own cursor moves and colours are taken out: the
// control characters (C0, DEL, C1) in it came from the names drawn.
std::string controls_left(const std::string& bytes) {
  // Removes only sequences ending in m or H, so an ESC from any other sequence stays behind and is
  // reported.
  const std::string plain = std::regex_replace(bytes, std::regex("\x1b\\[[0-9;]*[mH]"), "");
  std::string found;
  for (const char32_t cp : text::code_points(plain)) {
    if (text::is_control(cp)) found += "U+" + std::to_string(static_cast<unsigned>(cp)) + " ";
  }
  return found;
}

TEST_F(Drawing, OutsideTextIsShownWithoutItsControlCharacters) {
  // OSC 52 through C1 (U+009D ... U+009C) and through ESC, a screen clear, a bracketed-paste
  // end and a carriage return: the printable rest is shown, nothing is acted on.
  struct Case {
    std::string name;
    std::string shown;
  };
  const Case cases[] = {
      {"ns\u009d52;c;ZWNobyBjbGlwLWhpamFjaw==\u009c", "ns52;c;ZWNobyBjbGlwLWhpamFjaw=="},
      {"ns\x1b]52;c;ZWNobyBjbGlwLWhpamFjaw==\x07", "ns]52;c;ZWNobyBjbGlwLWhpamFjaw=="},
      {"x\x1b[2Jy", "x[2Jy"},
      {"p\x1b[201~touch PWNED\r", "p[201~touch PWNED"},
      {"del\x7f\u0085\u009b2J", "del2J"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.name));
    // One picker for each way outside text reaches the screen: a plain entry, one marked as
    // current, a panel title, a cell title and the text of an empty list.
    const Picker pickers[] = {
        build_namespace_picker({{c.name}, std::nullopt}),
        build_context_picker({{c.name}, std::nullopt}, c.name),
        build_switch_picker({{{"a", c.name, true}}, {}}),
        build_focus_picker({{c.name}}),
        build_namespace_picker({{}, "could not run kubectl: " + c.name}),  // kubectl's own error text
    };
    for (const auto& picker : pickers) {
      SCOPED_TRACE(picker.title);
      // 60 columns hold the longest case, the kubectl message with its prefix, so a missing match
      // means lost text and not a cut row.
      const auto bytes = draw_picker({60, 8}, picker, "", 0);
      EXPECT_EQ(controls_left(bytes), "");
      EXPECT_NE(bytes.find(c.shown), std::string::npos);
    }
    // The filter is drawn on the top row by a separate path from the entries, so it gets its own
    // check.
    EXPECT_EQ(controls_left(draw_picker({60, 8}, build_split_picker(), c.name, 0)), "") << "the typed filter";
  }
}

// The lone ESC appears twice to show what `complete` changes: without it the decoder asks for more
// bytes, with it the result is the esc key. The unfinished ESC [ and the single byte 0xC3 also
// wait for more.
TEST(DecodeKey, TurnsBytesIntoKeys) {
  struct Case {
    std::string bytes;
    bool complete;
    std::size_t used;
    KeyCode code;
    char32_t ch = 0;
    bool ctrl = false;
  };
  const Case cases[] = {
      {"\x1b[A", false, 3, KeyCode::up},
      {"\x1b[B", false, 3, KeyCode::down},
      {"\x1bOA", false, 3, KeyCode::up},
      {"\x1b[1;5A", false, 6, KeyCode::up},
      {"\x1b[3~", false, 4, KeyCode::other},
      {"\x1b", false, 0, KeyCode::other},
      {"\x1b", true, 1, KeyCode::esc},
      {"\x1b[", false, 0, KeyCode::other},
      {"\r", false, 1, KeyCode::enter},
      {"\x7f", false, 1, KeyCode::backspace},
      {"\x03", false, 1, KeyCode::character, 'c', true},
      {"q", false, 1, KeyCode::character, 'q'},
      {"\xc3\xa4", false, 2, KeyCode::character, 0xe4},
      {"\xc3", false, 0, KeyCode::other},
      {"\xff", false, 1, KeyCode::other},
      {"\t", false, 1, KeyCode::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    Key key;
    ASSERT_EQ(decode_key(c.bytes, c.complete, key), c.used);
    // With 0 bytes used there is no key yet, so the expected code in those cases is only a filler.
    if (c.used == 0) continue;
    EXPECT_EQ(key.code, c.code);
    EXPECT_EQ(key.ch, c.ch);
    EXPECT_EQ(key.ctrl, c.ctrl);
  }
}

}  // namespace
}  // namespace kvelm::tui
