/// The messages kvelm sends to the desktop application. kvelm has no connection of its own:
/// each message is one OSC 5379 sequence written to standard output, carrying the token from
/// KVELM_TOKEN and the Base64 of a compact JSON envelope. Single-threaded; `emit` never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kvelm::command {

struct Ns {
  std::string name;
};
struct Ctx {
  std::string name;
};
struct Term {
  std::optional<std::string> shell;
};
struct Split {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
};
struct Explorer {};
struct Rbac {};
struct Kubeconfig {};
struct Focus {
  std::uint16_t index = 0;
};
struct Switch {
  std::string id;
};
struct Move {
  std::string id;
  std::uint16_t cell = 0;
};
struct Close {
  std::string id;
};
struct Settings {
  std::optional<std::string> section;
};
struct Hints {
  bool show = false;
};
struct Hint {
  std::string text;
};

using Command =
    std::variant<Ns, Ctx, Term, Split, Explorer, Rbac, Kubeconfig, Focus, Switch, Move, Close, Settings, Hints, Hint>;

/// The compact JSON envelope: "v" first, then "action", then the variant's fields.
std::string envelope_json(const Command& command);

/// Standard padded Base64.
std::string base64_encode(std::string_view bytes);

/// The whole sequence: ESC ] 5379 ; token ; base64 BEL.
std::string osc_message(const Command& command, std::string_view token);

/// KVELM_TOKEN, or the empty text when unset or not UTF-8.
std::string current_token();

/// Writes one message to standard output; a failed write loses the message silently.
void emit(const Command& command);

}  // namespace kvelm::command
