/*
 * Draws the menu as strings of terminal sequences and turns the user's keys into at most one
 * chosen Command. run owns the terminal guard and loops over the action list; Enter goes to
 * run_action, which either returns a command at once or builds a Picker from freshly read state
 * and hands it to run_picker_value. That returns the chosen entry's value, which the picker's
 * on_pick or run_action itself turns into a command. Each pass of either loop redraws the full
 * screen and then waits for one event. The chosen command is returned, not sent, while hints for
 * the desktop application go out as the user moves.
 */
#include "tui/menu.hpp"

#include <algorithm>

#include "state/text.hpp"

namespace kvelm::tui {
namespace {

// Components run from 0 to 255 and are written in decimal into the colour sequences.
struct Rgb {
  int r, g, b;
};
constexpr Rgb bright{234, 244, 248};
constexpr Rgb muted{154, 167, 179};
constexpr Rgb dim{97, 112, 125};
constexpr Rgb accent{63, 188, 208};
constexpr Rgb row_bg{18, 32, 39};
constexpr Rgb border{29, 39, 50};
constexpr Rgb warning{229, 169, 79};

// A colour left out means the terminal's default, except that render may supply a background from
// its fill.
struct Style {
  std::optional<Rgb> fg;
  std::optional<Rgb> bg;
  bool bold = false;
};

struct Span {
  std::string text;
  Style style;
};
using Line = std::vector<Span>;

// Starts with 0, a full reset, so no style leaks in from the previous span. Bold in the accent
// colour gives ESC [0;1;38;2;63;188;208m.
std::string sgr(const Style& s) {
  std::string out = "\x1b[0";
  if (s.bold) out += ";1";
  if (s.fg) out += ";38;2;" + std::to_string(s.fg->r) + ";" + std::to_string(s.fg->g) + ";" + std::to_string(s.fg->b);
  if (s.bg) out += ";48;2;" + std::to_string(s.bg->r) + ";" + std::to_string(s.bg->g) + ";" + std::to_string(s.bg->b);
  return out + "m";
}

// Renders the spans into exactly `width` columns: cut where they run over, padded with
// spaces in `fill`'s background.
std::string render(const Line& line, std::size_t width, std::optional<Rgb> fill = std::nullopt) {
  std::string out;
  std::size_t used = 0;
  for (const auto& span : line) {
    Style style = span.style;
    // A span's own background wins over the fill; this keeps the accent bar visible on a
    // highlighted row.
    if (!style.bg) style.bg = fill;
    std::string piece;
    for (const char32_t cp : text::code_points(span.text)) {
      const std::string ch = text::to_utf8(cp);
      const std::size_t w = text::display_width(ch);
      if (text::is_control(cp)) continue;  // names and kubectl's words are shown, never acted on
      // Width is counted in terminal columns, so a wide character that would cross the edge is
      // left out whole rather than halved.
      if (used + w > width) break;
      piece += ch;
      used += w;
    }
    if (!piece.empty()) out += sgr(style) + piece;
    if (used >= width) break;
  }
  if (used < width) {
    Style pad;
    pad.bg = fill;
    out += sgr(pad) + std::string(width - used, ' ');
  }
  return out + "\x1b[0m";
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Puts a two-column gutter before the pieces. On the highlighted row its first column becomes an
// accent bar; the second takes the row's fill. draw_actions relies on this width of 2.
Line list_row(bool highlighted, Line pieces) {
  Line row;
  Style first;
  if (highlighted) first.bg = accent;
  row.push_back({" ", first});
  row.push_back({" ", {}});
  for (auto& piece : pieces) row.push_back(std::move(piece));
  return row;
}

// The flag selects the row's background in frame_block; the accent bar is already part of the
// line, so both must be set from the same condition.
struct Row {
  Line line;
  bool highlighted = false;
};

// A bordered block of `width` x `height` with the rows inside, scrolled so that the
// highlighted one stays visible.
std::vector<std::string> frame_block(std::string_view title, std::size_t width, std::size_t height,
                                     const std::vector<Row>& rows, std::size_t highlighted) {
  std::vector<std::string> out;
  if (width == 0 || height == 0) return out;
  const Style line_style{border, std::nullopt, false};
  // Sizes are unsigned, so a width of 1 must not reach the subtraction.
  const std::size_t inner_w = width >= 2 ? width - 2 : 0;
  Line top{{"╭", line_style}, {std::string(title), {dim, std::nullopt, false}}};
  // Clamping keeps the dash count from wrapping below zero. With width 20 and " kvelm " (7
  // columns), inner_w is 18 and 11 dashes follow: 1 + 7 + 11 + 1 = 20.
  const std::size_t title_w = std::min(text::display_width(title), inner_w);
  top.push_back({repeat("─", inner_w - title_w), line_style});
  top.push_back({"╮", line_style});
  if (width < 2) top = {{"╭", line_style}};
  out.push_back(render(top, width));
  // Must come before height - 2 below, which would wrap for a height of 1.
  if (height == 1) return out;
  const std::size_t inner_h = height - 2;
  // Scrolls just far enough to put the highlighted row last. With 10 inner rows and index 12 the
  // offset is 3, so rows 3 to 12 show; indexes 0 to 9 need no scrolling.
  const std::size_t offset = highlighted >= inner_h && inner_h > 0 ? highlighted - inner_h + 1 : 0;
  for (std::size_t i = 0; i < inner_h; ++i) {
    const std::size_t index = offset + i;
    std::string content;
    if (index < rows.size()) {
      content = render(rows[index].line, inner_w, rows[index].highlighted ? std::optional<Rgb>(row_bg) : std::nullopt);
    } else {
      // Unused rows are filled with spaces, so nothing from an earlier drawing remains inside the
      // block.
      content = render({}, inner_w);
    }
    out.push_back(sgr(line_style) + (width >= 2 ? "│" : "") + content + sgr(line_style) + (width >= 2 ? "│" : "") +
                  "\x1b[0m");
  }
  Line bottom{{"╰", line_style}, {repeat("─", inner_w), line_style}, {"╯", line_style}};
  out.push_back(render(bottom, width));
  return out;
}

Line key_help(const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  Line line;
  for (const auto& [key, description] : pairs) {
    line.push_back({" ", {}});
    line.push_back({std::string(key), {muted, std::nullopt, false}});
    line.push_back({" " + std::string(description) + "  ", {dim, std::nullopt, false}});
  }
  return line;
}

// Places each line by cursor position (rows count from 1) instead of by newlines, so filling the
// last row does not scroll the screen.
std::string compose(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += "\x1b[" + std::to_string(i + 1) + ";1H" + lines[i];
  return out;
}

template <class T>
std::optional<Command> to_command(std::optional<T> value) {
  if (!value) return std::nullopt;
  return Command{std::move(*value)};
}

}  // namespace

// The order here is the order on screen, and the highlighted index in run points into this array.
// The hint is both drawn beside the label and sent to the desktop application. A new action also
// needs a case in run_action or build_picker, or Enter on it does nothing.
const std::array<ActionInfo, 12> actions{{
    {Action::namespace_, "Namespace", "switch the active namespace"},
    {Action::context, "Context", "switch the active context"},
    {Action::new_terminal, "New terminal", "open a terminal panel"},
    {Action::new_explorer, "New resource explorer", "open a resource explorer panel"},
    {Action::new_rbac, "New RBAC viewer", "open an RBAC viewer panel"},
    {Action::edit_kubeconfig, "Edit kubeconfig", "edit the active kubeconfig"},
    {Action::switch_panel, "Switch panel", "jump to an open panel"},
    {Action::focus_panel, "Focus panel", "jump to a workbench cell"},
    {Action::move_panel, "Move panel", "move a panel to a cell"},
    {Action::close_panel, "Close panel", "close a panel"},
    {Action::split_layout, "Split layout", "change the workbench grid"},
    {Action::settings, "Settings", "open the settings dialog"},
}};

// For entries whose shown text is also the value handed to on_pick.
Entry Entry::plain(std::string text) {
  return Entry{text, text};
}

// Returns indexes into entries, in their original order, so callers must map a shown position back
// through the result. The match is a case-insensitive substring of the label; an empty filter
// shows everything.
std::vector<std::size_t> filtered(const std::vector<Entry>& entries, std::string_view filter) {
  std::vector<std::size_t> shown;
  const std::string needle = text::lower(filter);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (needle.empty() || text::lower(entries[i].label).find(needle) != std::string::npos) shown.push_back(i);
  }
  return shown;
}

// Counts characters, not columns. At width 10 a longer text keeps 7 characters plus "..."; at
// width 3 or less it is dropped altogether.
std::string fit_hint(std::string_view text, std::size_t width) {
  if (text::char_count(text) <= width) return std::string(text);
  if (width > 3) return text::take_chars(text, width - 3) + "...";
  return {};
}

// Accepts surrounding white space and one leading '+', then digits only: " +12 " gives 12, while
// "-1" and "+" give none.
std::optional<std::uint16_t> parse_u16(std::string_view raw) {
  std::string digits = text::trim(raw);
  if (!digits.empty() && digits.front() == '+') digits.erase(0, 1);
  if (digits.empty()) return std::nullopt;
  unsigned long value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Checked after each digit, so value never exceeds 655359 before the test and long input
    // cannot overflow it.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Moves a failure into the text shown for an empty list, so a kubectl error appears inside the
// picker instead of ending the menu.
EntriesAndEmpty split_result(const state::KubectlResult& result) {
  if (result.error) return {{}, *result.error};
  if (result.lines.empty()) return {{}, "nothing found"};
  EntriesAndEmpty out;
  for (const auto& line : result.lines) out.entries.push_back(Entry::plain(line));
  return out;
}

// The label is shown and the id is what gets picked. current holds a label because draw_picker
// compares it with entry labels; if several panels are active, the first one counts.
std::pair<std::vector<Entry>, std::optional<std::string>> panel_entries(const std::vector<state::Panel>& panels) {
  std::vector<Entry> entries;
  std::optional<std::string> current;
  for (const auto& panel : panels) {
    entries.push_back({panel.label, panel.id});
    if (panel.active && !current) current = panel.label;
  }
  return {entries, current};
}

// Cells are numbered from 1, and that number is the value Focus and Move carry. A second cell
// labelled "logs" gives "2  logs" with the value "2"; a missing or blank label shows as "(empty)".
std::vector<Entry> cell_entries(const std::vector<state::Cell>& cells) {
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    std::string label = cells[i].label ? text::trim(*cells[i].label) : std::string();
    if (label.empty()) label = "(empty)";
    const std::string number = std::to_string(i + 1);
    entries.push_back({number + "  " + label, number});
  }
  return entries;
}

Picker build_namespace_picker(const state::KubectlResult& namespaces) {
  auto [entries, empty] = split_result(namespaces);
  return {"Namespace", std::move(entries), std::move(empty), std::nullopt,
          [](const std::string& v) -> std::optional<Command> { return command::Ns{v}; }};
}

Picker build_context_picker(const state::KubectlResult& contexts, std::optional<std::string> current) {
  auto [entries, empty] = split_result(contexts);
  return {"Context", std::move(entries), std::move(empty), std::move(current),
          [](const std::string& v) -> std::optional<Command> { return command::Ctx{v}; }};
}

// The default entry comes first and gives a Term without a shell name; the other entries pass
// their profile name along.
Picker build_shell_picker(const std::vector<std::string>& shells) {
  std::vector<Entry> entries{Entry::plain(std::string(default_shell_label))};
  for (const auto& shell : shells) entries.push_back(Entry::plain(shell));
  return {"New terminal", std::move(entries), "", std::nullopt, [](const std::string& v) -> std::optional<Command> {
            if (v == default_shell_label) return command::Term{};
            return command::Term{v};
          }};
}

Picker build_switch_picker(const state::PanelState& state) {
  auto [entries, current] = panel_entries(state.panels);
  return {"Switch panel", std::move(entries), "no other panels are open", std::move(current),
          [](const std::string& v) -> std::optional<Command> { return command::Switch{v}; }};
}

Picker build_focus_picker(const std::vector<state::Cell>& cells) {
  return {"Focus panel", cell_entries(cells), "no workbench cells to focus (are you in an Quelmar terminal?)",
          std::nullopt, [](const std::string& v) -> std::optional<Command> {
            // The values come from cell_entries and are plain numbers; one beyond the 16-bit range
            // gives no command.
            const auto index = parse_u16(v);
            if (!index) return std::nullopt;
            return command::Focus{*index};
          }};
}

// on_pick yields nothing because a move also needs the panel id; run_action builds the Move from
// the picked value itself.
Picker build_move_cell_picker(const std::vector<state::Cell>& cells) {
  return {"Move to cell", cell_entries(cells), "no workbench cells to move to", std::nullopt,
          [](const std::string&) -> std::optional<Command> { return std::nullopt; }};
}

Picker build_close_picker(const state::PanelState& state) {
  auto [entries, current] = panel_entries(state.panels);
  return {"Close panel", std::move(entries), "no panels are open", std::move(current),
          [](const std::string& v) -> std::optional<Command> { return command::Close{v}; }};
}

// Offers the nine grids from 1x1 to 3x3. The label is parsed back on picking: "2x3" gives 2 rows
// and 3 columns, so label format and parser must change together.
Picker build_split_picker() {
  std::vector<Entry> entries;
  for (int rows = 1; rows <= 3; ++rows) {
    for (int cols = 1; cols <= 3; ++cols)
      entries.push_back(Entry::plain(std::to_string(rows) + "x" + std::to_string(cols)));
  }
  return {"Split layout", std::move(entries), "", std::nullopt, [](const std::string& v) -> std::optional<Command> {
            const auto x = v.find('x');
            if (x == std::string::npos) return std::nullopt;
            const auto rows = parse_u16(std::string_view(v).substr(0, x));
            const auto cols = parse_u16(std::string_view(v).substr(x + 1));
            if (!rows || !cols) return std::nullopt;
            return command::Split{*rows, *cols};
          }};
}

// The second string of each pair is the section name sent in the command; only the first is shown
// and filtered.
Picker build_settings_picker() {
  return {"Settings",
          {{"General", "general"},
           {"Terminal", "terminal"},
           {"Kubeconfig", "kubeconfig"},
           {"Action wheel", "actionWheel"},
           {"Tools", "tools"},
           {"Shortcuts", "shortcuts"},
           {"About", "about"}},
          "",
          std::nullopt,
          [](const std::string& v) -> std::optional<Command> { return command::Settings{v}; }};
}

// Reads its data at the moment of the call, so each opening shows the current state. The kubectl
// cases block until kubectl has ended.
std::optional<Picker> build_picker(Action action) {
  switch (action) {
    case Action::namespace_: return build_namespace_picker(state::read_namespaces());
    case Action::context: {
      auto contexts = state::read_contexts();
      // If the current context cannot be read, the list still opens, without a mark.
      return build_context_picker(contexts, state::read_current_context());
    }
    case Action::new_terminal: return build_shell_picker(state::read_shells());
    case Action::switch_panel: return build_switch_picker(state::read_state());
    case Action::focus_panel: return build_focus_picker(state::read_cells());
    case Action::close_panel: return build_close_picker(state::read_state());
    case Action::split_layout: return build_split_picker();
    case Action::settings: return build_settings_picker();
    // These actions have no single picker; run_action deals with them before it gets here.
    default: return std::nullopt;
  }
}

std::string draw_actions(Size size, std::size_t highlighted) {
  // A negative size would become huge as an unsigned number, so it is raised to 0, and then
  // nothing is drawn.
  const auto width = static_cast<std::size_t>(std::max(size.cols, 0));
  const auto height = static_cast<std::size_t>(std::max(size.rows, 0));
  if (width == 0 || height == 0) return {};
  // 28 columns are taken by the two borders, the two-column gutter and the 24-column label. An
  // 80-column terminal leaves 52 for the hint.
  const std::size_t hint_width = width > 28 ? width - 28 : 0;
  std::vector<Row> rows;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const bool hl = i == highlighted;
    std::string label(actions[i].label);
    // min keeps the padding from wrapping below zero for a label longer than 24 characters.
    label += std::string(24 - std::min<std::size_t>(24, text::char_count(label)), ' ');
    rows.push_back({list_row(hl, {{label, {hl ? bright : muted, std::nullopt, true}},
                                  {fit_hint(actions[i].hint, hint_width), {dim, std::nullopt, false}}}),
                    hl});
  }
  // The block leaves one row for the key help. In a one-row terminal it comes back empty and only
  // the help is drawn.
  auto lines = frame_block(" kvelm ", width, height - 1, rows, highlighted);
  lines.push_back(render(key_help({{"up/down arrows", "move"}, {"enter", "select"}, {"esc", "quit"}}), width));
  return compose(lines);
}

// highlighted is a position in the filtered list, not in picker.entries, so filter and highlighted
// must belong together as run_picker_value keeps them.
std::string draw_picker(Size size, const Picker& picker, std::string_view filter, std::size_t highlighted) {
  const auto width = static_cast<std::size_t>(std::max(size.cols, 0));
  const auto height = static_cast<std::size_t>(std::max(size.rows, 0));
  if (width == 0 || height == 0) return {};
  std::vector<std::string> lines;
  Line filter_line{{" / ", {accent, std::nullopt, false}}};
  if (filter.empty()) {
    filter_line.push_back({"type to filter", {dim, std::nullopt, false}});
  } else {
    filter_line.push_back({std::string(filter), {bright, std::nullopt, false}});
  }
  lines.push_back(render(filter_line, width));
  const auto shown = filtered(picker.entries, filter);
  std::vector<Row> rows;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const auto& entry = picker.entries[shown[i]];
    const bool hl = i == highlighted;
    Line pieces{{entry.label, {hl ? bright : muted, std::nullopt, false}}};
    if (picker.current && entry.label == *picker.current)
      pieces.push_back({"  (current)", {accent, std::nullopt, false}});
    rows.push_back({list_row(hl, std::move(pieces)), hl});
  }
  if (shown.empty()) {
    // A row that explains the empty list. It is never highlighted, and Enter does nothing while no
    // entry is shown.
    rows.push_back(
        {list_row(false, {{picker.empty.empty() ? "no matches" : picker.empty, {warning, std::nullopt, false}}}),
         false});
  }
  // The filter line and the help line take two rows, so the block needs a third. With two rows the
  // list is left out, with one the help too.
  if (height >= 3) {
    for (auto& line : frame_block(picker.title, width, height - 2, rows, shown.empty() ? 0 : highlighted)) {
      lines.push_back(std::move(line));
    }
  }
  if (height >= 2) {
    lines.push_back(render(
        key_help({{"type", "to filter"}, {"up/down arrows", "move"}, {"enter", "select"}, {"esc", "back"}}), width));
  }
  return compose(lines);
}

// Returns the value of the picked entry, or no value when the user backs out. closed is set when
// the terminal is gone, so that the caller leaves instead of reopening the menu.
PickerResult run_picker_value(const Picker& picker) {
  std::string filter;
  std::size_t highlighted = 0;
  for (;;) {
    const auto shown = filtered(picker.entries, filter);
    // Typing may shorten the list below the highlight: position 5 with two entries left becomes 1.
    // This must happen before drawing and before Enter uses the index.
    highlighted = shown.empty() ? 0 : std::min(highlighted, shown.size() - 1);
    write_out(draw_picker(terminal_size(), picker, filter, highlighted));
    const Event event = read_event();
    if (event.kind == Event::Kind::closed) return {std::nullopt, true};
    // Other events only start a new pass, which asks for the terminal size again and redraws.
    if (event.kind != Event::Kind::key) continue;
    const Key& key = event.key;
    switch (key.code) {
      case KeyCode::enter:
        if (!shown.empty()) return {picker.entries[shown[highlighted]].value, false};
        break;
      case KeyCode::up:
        if (highlighted > 0) --highlighted;
        break;
      case KeyCode::down:
        // Written as an addition because shown.size() - 1 would wrap on an empty list.
        if (highlighted + 1 < shown.size()) ++highlighted;
        break;
      case KeyCode::backspace: text::pop_char(filter); break;
      // Without a value, run_action yields no command and run goes back to the action list.
      case KeyCode::esc: return {};
      case KeyCode::character:
        // Ctrl+C backs out like Esc, and other Ctrl combinations are ignored. Plain letters, 'j',
        // 'k' and 'q' included, go into the filter, unlike in the action list.
        if (key.ctrl) {
          if (key.ch == 'c') return {};
          break;
        }
        filter += text::to_utf8(key.ch);
        break;
      default: break;
    }
  }
}

namespace {

// Neither a command nor closed means the user backed out, and the action list continues.
struct Outcome {
  std::optional<Command> command;
  bool closed = false;
};

// Brackets the picker with the messages that switch the cell hints on and off. They are off again
// before then runs, so the resulting command is sent after them.
Outcome with_cell_hints(const Picker& picker, const std::function<Outcome(PickerResult)>& then) {
  command::emit(command::Hints{true});
  auto result = run_picker_value(picker);
  command::emit(command::Hints{false});
  return then(std::move(result));
}

// Actions that need no choice return their command at once; those with special steps are handled
// in the switch, and the rest share the build, run and on_pick path at the end.
Outcome run_action(Action action) {
  switch (action) {
    case Action::new_explorer: return {command::Explorer{}};
    case Action::new_rbac: return {command::Rbac{}};
    case Action::edit_kubeconfig: return {command::Kubeconfig{}};
    case Action::new_terminal:
      if (state::read_shells().empty()) return {command::Term{}};
      // With profiles present, the shared path below reads the list again and shows the picker.
      break;
    case Action::focus_panel: {
      // build_picker has a case for focus_panel, so the optional holds a picker. The lambda may
      // refer to it because with_cell_hints calls it before returning.
      const Picker picker = *build_picker(action);
      return with_cell_hints(picker, [&](PickerResult r) -> Outcome {
        if (!r.value) return {std::nullopt, r.closed};
        return {picker.on_pick(*r.value)};
      });
    }
    case Action::move_panel: {
      // The first of two choices: which panel to move. Only the picked id is used here, and this
      // picker's on_pick is not called.
      const auto chosen = run_picker_value(build_switch_picker(state::read_state()));
      // Backing out of the first choice drops the whole move, before any cell hints are switched
      // on.
      if (!chosen.value) return {std::nullopt, chosen.closed};
      const std::string id = *chosen.value;
      const Picker cells = build_move_cell_picker(state::read_cells());
      return with_cell_hints(cells, [&](PickerResult r) -> Outcome {
        if (!r.value) return {std::nullopt, r.closed};
        const auto cell = parse_u16(*r.value);
        if (!cell) return {};
        return {command::Move{id, *cell}};
      });
    }
    default: break;
  }
  const auto picker = build_picker(action);
  if (!picker) return {};
  const auto result = run_picker_value(*picker);
  if (!result.value) return {std::nullopt, result.closed};
  return {picker->on_pick(*result.value)};
}

}  // namespace

// If the terminal cannot be set up, the error is returned before anything is drawn or sent.
// Otherwise the result holds the chosen command, or none when the user quits or the terminal
// closes.
RunResult run() {
  std::optional<TerminalGuard> guard;
  if (auto error = TerminalGuard::enter(guard)) return {std::move(error), std::nullopt};

  std::size_t highlighted = 0;
  std::optional<Command> chosen;
  for (bool done = false; !done;) {
    // Sent on every pass, also when the highlight has not moved, so the hint is restored after a
    // picker returns.
    command::emit(command::Hint{std::string(actions[highlighted].hint)});
    write_out(draw_actions(terminal_size(), highlighted));
    const Event event = read_event();
    if (event.kind == Event::Kind::closed) break;  // the terminal is gone: leave as by Esc
    if (event.kind != Event::Kind::key) continue;
    const Key& key = event.key;
    // 'j', 'k' and 'q' act as shortcuts only without Ctrl; Ctrl+C is tested separately below.
    const bool plain = key.code == KeyCode::character && !key.ctrl;
    if (key.code == KeyCode::up || (plain && key.ch == 'k')) {
      if (highlighted > 0) --highlighted;
    } else if (key.code == KeyCode::down || (plain && key.ch == 'j')) {
      if (highlighted + 1 < actions.size()) ++highlighted;
    } else if (key.code == KeyCode::esc || (plain && key.ch == 'q') ||
               (key.code == KeyCode::character && key.ctrl && key.ch == 'c')) {
      done = true;
    } else if (key.code == KeyCode::enter) {
      auto outcome = run_action(actions[highlighted].action);
      if (outcome.command) {
        chosen = std::move(outcome.command);
        done = true;
      } else if (outcome.closed) {
        done = true;
      }
    }
  }
  // An empty text replaces the last hint, whichever way the loop ended.
  command::emit(command::Hint{""});
  // Done before the return, because main sends the chosen command only after the terminal is back
  // in its normal state.
  guard->restore();
  return {std::nullopt, std::move(chosen)};
}

}  // namespace kvelm::tui
