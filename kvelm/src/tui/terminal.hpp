/// Our own small terminal layer: raw mode and the alternate screen (owned by TerminalGuard),
/// key events decoded from the bytes of standard input, resize notices through SIGWINCH, and
/// restoring the terminal on every way out, fatal signals included. Draws on standard output,
/// which main has checked to be the terminal. Single-threaded.
#pragma once

#include <optional>
#include <string>

namespace kvelm::tui {

enum class KeyCode { character, enter, esc, backspace, up, down, left, right, other };

struct Key {
  KeyCode code = KeyCode::other;
  char32_t ch = 0;  // for character keys
  bool ctrl = false;
};

struct Event {
  enum class Kind { key, resize, failed, closed } kind = Kind::failed;
  Key key;
};

struct Size {
  int cols = 80;
  int rows = 24;
};

class TerminalGuard {
 public:
  /// Raw mode, alternate screen, hidden cursor; the error text of a failed step.
  static std::optional<std::string> enter(std::optional<TerminalGuard>& out);
  TerminalGuard(TerminalGuard&& other) noexcept;
  TerminalGuard& operator=(TerminalGuard&&) = delete;
  ~TerminalGuard();

  /// Restores the terminal now (the destructor does nothing afterwards).
  void restore();

 private:
  TerminalGuard() = default;
  bool m_active = false;
};

Size terminal_size();

/// Waits for the next event. `closed` means standard input has ended (EOF, EIO, a hang-up):
/// waiting again would fail the same way.
Event read_event();

/// Writes to the terminal; failures are ignored.
void write_out(const std::string& bytes);

/// Decodes the keys at the start of `bytes`; returns how many bytes the first key used (0 when
/// more bytes are needed to tell). `complete` says no more bytes are coming soon.
std::size_t decode_key(const std::string& bytes, bool complete, Key& key);

}  // namespace kvelm::tui
