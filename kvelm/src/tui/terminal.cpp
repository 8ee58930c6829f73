/*
 * Puts the terminal into raw mode on the alternate screen, turns standard input into key and
 * resize events, and restores the terminal on a normal exit or a fatal signal. Bytes travel from
 * read_more into g_pending, and read_event takes keys off its front with decode_key. The saved
 * settings, the raw flag and the wake pipe are shared by the whole process, because signal
 * handlers can reach nothing else. TerminalGuard::enter has to come before read_event for resizes
 * to be reported, since it sets up the handler and the pipe.
 */
#include "tui/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kvelm::tui {
namespace {

constexpr char enter_screen[] = "\x1b[?1049h\x1b[?25l";
constexpr char leave_screen[] = "\x1b[?1049l\x1b[?25h";
// How long a lone ESC waits for the rest of an escape sequence.
constexpr int escape_wait_ms = 40;

termios g_saved{};
volatile sig_atomic_t g_raw = 0;
// Self-pipe: on_resize writes to [1] and read_more polls [0]. Both stay -1 when the pipe could not
// be made, and resizes then go unreported.
int g_wake[2] = {-1, -1};
// Bytes read but not yet decoded. They outlive a read_event call because one read can bring
// several keys.
std::string g_pending;

constexpr int fatal_signals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};

void restore_raw() noexcept {
  // Only async-signal-safe calls: this also runs inside the fatal-signal handler.
  ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
  [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, leave_screen, sizeof leave_screen - 1);
}

// Restores the terminal only if raw mode is on, then raises the signal again under its default
// action, so the process still ends with the status its parent expects.
void on_fatal_signal(int sig) {
  if (g_raw) {
    restore_raw();
    g_raw = 0;
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Saves errno because the handler can run between a failed call in the main flow and the check of
// its errno. A byte lost to a full pipe does no harm: those already waiting report the resize.
void on_resize(int) {
  const int saved_errno = errno;
  if (g_wake[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_wake[1], &byte, 1);
  }
  errno = saved_errno;
}

void install_handlers() {
  // Runs once per process; a second pass would replace the pipe and leak its descriptors.
  static bool done = false;
  if (done) return;
  done = true;
  // Non-blocking at both ends: the drain loop in read_more stops when the empty pipe fails the
  // read, and the handler cannot hang on a full one.
  if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
  for (const int sig : fatal_signals) {
    struct sigaction old {};
    ::sigaction(sig, nullptr, &old);
    if (old.sa_handler == SIG_IGN) continue;  // like nohup: an ignored signal stays ignored
    struct sigaction act {};
    act.sa_handler = on_fatal_signal;
    sigemptyset(&act.sa_mask);
    ::sigaction(sig, &act, nullptr);
  }
  struct sigaction winch {};
  winch.sa_handler = on_resize;
  winch.sa_flags = SA_RESTART;
  sigemptyset(&winch.sa_mask);
  ::sigaction(SIGWINCH, &winch, nullptr);
  // A terminal that has gone away must end the menu through its read errors, not kill it.
  ::signal(SIGPIPE, SIG_IGN);
}

bool write_all(const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(STDOUT_FILENO, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Sequence length told by the lead byte, for example 2 for 0xC3; 0 for a byte that cannot start
// one, such as 0x80 or 0xFF.
std::size_t utf8_length(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 0;
}

enum class ReadOutcome { data, closed, interrupted };

// Does one poll and at most one read of input. `resized` is separate from the outcome because both
// can happen in the same poll; a timeout counts as interrupted.
ReadOutcome read_more(int timeout_ms, bool& resized) {
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
  const int ready = ::poll(fds, g_wake[0] >= 0 ? 2 : 1, timeout_ms);
  if (ready < 0) return errno == EINTR || errno == EAGAIN ? ReadOutcome::interrupted : ReadOutcome::closed;
  if (ready == 0) return ReadOutcome::interrupted;
  if (g_wake[0] >= 0 && (fds[1].revents & POLLIN) != 0) {
    char drain[64];
    while (::read(g_wake[0], drain, sizeof drain) > 0) {
    }
    resized = true;
  }
  if ((fds[0].revents & POLLNVAL) != 0) return ReadOutcome::closed;
  // A hang-up or error still goes on to read, which hands over leftover bytes before it reports
  // the end.
  if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return ReadOutcome::interrupted;
  char buf[256];
  const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
  if (n > 0) {
    g_pending.append(buf, static_cast<std::size_t>(n));
    return ReadOutcome::data;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return ReadOutcome::interrupted;
  // End of file, EIO from a hung-up terminal, or any other lasting error.
  return ReadOutcome::closed;
}

}  // namespace

std::optional<std::string> TerminalGuard::enter(std::optional<TerminalGuard>& out) {
  install_handlers();
  if (::tcgetattr(STDIN_FILENO, &g_saved) != 0) return std::string(std::strerror(errno));
  termios raw = g_saved;
  ::cfmakeraw(&raw);
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return std::string(std::strerror(errno));
  // Set before the screen switch, so a fatal signal during the write below already restores the
  // terminal.
  g_raw = 1;
  TerminalGuard guard;
  guard.m_active = true;
  if (!write_all(enter_screen, sizeof enter_screen - 1)) {
    // Copied before restore, whose system calls may overwrite errno.
    const std::string reason = std::strerror(errno);
    guard.restore();
    return reason;
  }
  out.emplace(std::move(guard));
  return std::nullopt;
}

TerminalGuard::TerminalGuard(TerminalGuard&& other) noexcept : m_active(other.m_active) {
  other.m_active = false;
}

TerminalGuard::~TerminalGuard() {
  restore();
}

void TerminalGuard::restore() {
  if (!m_active) return;
  // Cleared first, so the destructor does nothing after an explicit call.
  m_active = false;
  restore_raw();
  g_raw = 0;
}

// Falls back to the 80 by 24 defaults when neither descriptor answers or the answer has a zero
// side.
Size terminal_size() {
  winsize ws{};
  if ((::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 || ::ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) == 0) && ws.ws_col > 0 &&
      ws.ws_row > 0) {
    return {ws.ws_col, ws.ws_row};
  }
  return {};
}

void write_out(const std::string& bytes) {
  write_all(bytes.data(), bytes.size());
}

std::size_t decode_key(const std::string& bytes, bool complete, Key& key) {
  key = Key{};
  if (bytes.empty()) return 0;
  const auto b = static_cast<unsigned char>(bytes[0]);
  if (b == 0x1b) {
    if (bytes.size() == 1) {
      if (!complete) return 0;
      key.code = KeyCode::esc;
      return 1;
    }
    const char next = bytes[1];
    // Skips parameters up to the final byte: in ESC [ 1 ; 5 A that is 'A' at index 5, giving up
    // with 6 bytes used. The modifier is dropped.
    if (next == '[' || next == 'O') {
      std::size_t i = 2;
      while (i < bytes.size() && !(bytes[i] >= 0x40 && bytes[i] <= 0x7e)) ++i;
      if (i == bytes.size()) {
        if (!complete) return 0;
        key.code = KeyCode::other;
        return bytes.size();
      }
      switch (bytes[i]) {
        case 'A': key.code = KeyCode::up; break;
        case 'B': key.code = KeyCode::down; break;
        case 'C': key.code = KeyCode::right; break;
        case 'D': key.code = KeyCode::left; break;
        default: key.code = KeyCode::other;
      }
      return i + 1;
    }
    if (static_cast<unsigned char>(next) >= 0x20 && next != 0x7f) {
      // Alt with a key: the key itself.
      Key inner;
      const std::size_t used = decode_key(bytes.substr(1), complete, inner);
      if (used == 0) return 0;
      key = inner;
      return used + 1;
    }
    // ESC before a control byte stands alone; that byte stays for the next call.
    key.code = KeyCode::esc;
    return 1;
  }
  if (b == '\r' || b == '\n') {
    key.code = KeyCode::enter;
    return 1;
  }
  if (b == 0x7f || b == 0x08) {
    key.code = KeyCode::backspace;
    return 1;
  }
  if (b < 0x20) {
    if (b == '\t' || b == 0) return key.code = KeyCode::other, 1;
    key.code = KeyCode::character;
    // Maps a control byte to its letter: 0x03 + 0x60 = 0x63, 'c'.
    key.ch = static_cast<char32_t>(b + 0x60);
    key.ctrl = true;
    return 1;
  }
  const std::size_t len = utf8_length(b);
  if (len == 0) return key.code = KeyCode::other, 1;
  if (bytes.size() < len) {
    if (!complete) return 0;
    key.code = KeyCode::other;
    return bytes.size();
  }
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(bytes[k]);
    // Uses only the k bytes before the mismatch, so the byte that broke the sequence starts the
    // next key.
    if ((c & 0xC0) != 0x80) return key.code = KeyCode::other, k;
    cp = cp << 6 | (c & 0x3F);
  }
  key.code = KeyCode::character;
  key.ch = cp;
  return len;
}

Event read_event() {
  for (;;) {
    if (!g_pending.empty()) {
      Key key;
      std::size_t used = decode_key(g_pending, false, key);
      if (used == 0) {
        bool resized = false;
        const auto outcome = read_more(escape_wait_ms, resized);
        if (outcome == ReadOutcome::data) continue;
        // Nothing followed in time, so what is there is final: a lone ESC becomes the esc key.
        // With `complete` set, at least one byte is used and the loop advances.
        used = decode_key(g_pending, true, key);
      }
      g_pending.erase(0, used);
      return {Event::Kind::key, key};
    }
    bool resized = false;
    const auto outcome = read_more(-1, resized);
    // Comes before the input outcome; bytes read in the same call wait in g_pending.
    if (resized) return {Event::Kind::resize, {}};
    if (outcome == ReadOutcome::closed) return {Event::Kind::closed, {}};
    if (outcome == ReadOutcome::interrupted) continue;
  }
}

}  // namespace kvelm::tui
