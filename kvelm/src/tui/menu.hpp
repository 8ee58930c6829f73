/// The full-screen menu: twelve actions, the filterable pickers they open, and the drawing of
/// both screens. `run` owns the terminal through TerminalGuard and returns the chosen command
/// for main to send once the terminal is back to normal. Single-threaded; kubectl queries and
/// file reads block the loop while they run.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "command/command.hpp"
#include "state/state.hpp"
#include "tui/terminal.hpp"

namespace kvelm::tui {

using command::Command;

enum class Action {
  namespace_,
  context,
  new_terminal,
  new_explorer,
  new_rbac,
  edit_kubeconfig,
  switch_panel,
  focus_panel,
  move_panel,
  close_panel,
  split_layout,
  settings,
};

struct ActionInfo {
  Action action;
  std::string_view label;
  std::string_view hint;
};

extern const std::array<ActionInfo, 12> actions;

struct Entry {
  std::string label;
  std::string value;
  static Entry plain(std::string text);
};

struct Picker {
  std::string title;
  std::vector<Entry> entries;
  std::string empty;
  std::optional<std::string> current;
  std::function<std::optional<Command>(const std::string&)> on_pick;
};

inline constexpr std::string_view default_shell_label = "(default shell)";

/// Indexes of the entries the filter shows (case-insensitive substring of the label).
std::vector<std::size_t> filtered(const std::vector<Entry>& entries, std::string_view filter);
std::string fit_hint(std::string_view text, std::size_t width);
/// Trimmed, optional "+", decimal digits, at most 65535.
std::optional<std::uint16_t> parse_u16(std::string_view text);

struct EntriesAndEmpty {
  std::vector<Entry> entries;
  std::string empty;
};
EntriesAndEmpty split_result(const state::KubectlResult& result);
std::pair<std::vector<Entry>, std::optional<std::string>> panel_entries(const std::vector<state::Panel>& panels);
std::vector<Entry> cell_entries(const std::vector<state::Cell>& cells);

Picker build_namespace_picker(const state::KubectlResult& namespaces);
Picker build_context_picker(const state::KubectlResult& contexts, std::optional<std::string> current);
Picker build_shell_picker(const std::vector<std::string>& shells);
Picker build_switch_picker(const state::PanelState& state);
Picker build_focus_picker(const std::vector<state::Cell>& cells);
Picker build_move_cell_picker(const std::vector<state::Cell>& cells);
Picker build_close_picker(const state::PanelState& state);
Picker build_split_picker();
Picker build_settings_picker();
/// The picker an action opens (those with no picker give none); reads its inputs now.
std::optional<Picker> build_picker(Action action);

/// Screen bytes of the main menu and of a picker, sized to `size`.
std::string draw_actions(Size size, std::size_t highlighted);
std::string draw_picker(Size size, const Picker& picker, std::string_view filter, std::size_t highlighted);

/// How a picker ended: a value, left without one, or standard input closed.
struct PickerResult {
  std::optional<std::string> value;
  bool closed = false;
};
PickerResult run_picker_value(const Picker& picker);

/// A start error, or the user's choice (none when they left).
struct RunResult {
  std::optional<std::string> start_error;
  std::optional<Command> command;
};
RunResult run();

}  // namespace kvelm::tui
