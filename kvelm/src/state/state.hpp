/// What kvelm reads from outside: the panel-state document that the desktop application
/// keeps (KVELM_STATE_FILE), the shell-profile names (KVELM_SHELLS), and namespaces and
/// contexts from kubectl. Every reader is called afresh when the menu needs it; nothing is
/// cached. Single-threaded; a kubectl query blocks until kubectl ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kvelm::state {

struct Panel {
  std::string id;
  std::string label;
  bool active = false;
};

struct Cell {
  std::optional<std::string> label;
};

struct PanelState {
  std::vector<Panel> panels;
  std::vector<Cell> cells;
};

/// The document read strictly: unknown keys ignored, duplicate keys, missing or mistyped
/// fields, or trailing text make it unreadable (none).
std::optional<PanelState> parse_panel_state(std::string_view text);

PanelState read_state();
std::vector<Cell> read_cells();

/// Strict padded Base64; none when the text is not exactly that.
std::optional<std::string> base64_decode_strict(std::string_view text);
/// The names of a KVELM_SHELLS value: Base64 of a JSON array of strings, trimmed, blanks dropped.
std::vector<std::string> decode_shells(std::string_view value);
std::vector<std::string> read_shells();

/// Lines of output, or an error text.
struct KubectlResult {
  std::vector<std::string> lines;
  std::optional<std::string> error;
};

KubectlResult kubectl_lines(const std::vector<std::string>& args);
KubectlResult read_namespaces();
std::optional<std::string> read_current_context();
KubectlResult read_contexts();

}  // namespace kvelm::state
