/*
 * Gathers the outside data for the menu and reduces it to small plain values. The state file and
 * the shell list pass through parse_strict, which refuses malformed JSON and duplicate keys before
 * any field is looked at; the shell list is Base64-decoded first. Namespaces and contexts come
 * from kubectl_lines, which runs kubectl as a child process, drains both its output pipes and
 * reaps it before returning. Environment, file and parse failures end as empty results, while a
 * kubectl failure carries a text that the caller can show.
 */
#include "state/state.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "state/text.hpp"

// POSIX leaves this declaration to the program. kubectl_lines passes it on, so kubectl inherits
// this process's environment.
extern char** environ;

namespace kvelm::state {
namespace {

using nlohmann::json;

// nlohmann keeps the last of two equal keys silently; the parser callback sees every key, so
// a duplicate in any one object is caught here.
std::optional<json> parse_strict(std::string_view text) {
  if (!text::valid_utf8(text)) return std::nullopt;
  // One key set per object still open, innermost last. {"a":{"a":1}} passes because the two keys
  // land in different sets, while {"a":1,"a":2} hits the same set twice.
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  const json::parser_callback_t check = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      default: break;
    }
    // True keeps the value in the result. A duplicate is only recorded here and judged once the
    // parse has ended.
    return true;
  };
  // The false turns exceptions off: a syntax error, trailing text included, gives a discarded
  // value instead of a throw.
  json value = json::parse(text, check, false);
  if (value.is_discarded() || duplicate) return std::nullopt;
  return value;
}

// Unset and invalid UTF-8 both give none, but a variable set to nothing gives an empty string,
// which callers must handle themselves.
std::optional<std::string> getenv_utf8(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// "id" and "label" must both be strings. "active" may be missing and then counts as false, but if
// present it must be a boolean; even null is refused.
std::optional<Panel> parse_panel(const json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto id = value.find("id");
  const auto label = value.find("label");
  if (id == value.end() || !id->is_string() || label == value.end() || !label->is_string()) return std::nullopt;
  Panel panel{id->get<std::string>(), label->get<std::string>(), false};
  if (const auto active = value.find("active"); active != value.end()) {
    if (!active->is_boolean()) return std::nullopt;
    panel.active = active->get<bool>();
  }
  return panel;
}

// A missing or null label is a valid cell without a label; any other non-string makes the cell
// unreadable.
std::optional<Cell> parse_cell(const json& value) {
  if (!value.is_object()) return std::nullopt;
  Cell cell;
  if (const auto label = value.find("label"); label != value.end() && !label->is_null()) {
    if (!label->is_string()) return std::nullopt;
    cell.label = label->get<std::string>();
  }
  return cell;
}

// Without a newline, find gives npos and the whole text is taken. "a\r\nb" gives "a".
std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Resets the caller's variable to -1, so closing the same descriptor again does nothing and
// cleanup code can call this on descriptors that were never opened.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// All or nothing: one bad panel or cell rejects the whole document, whereas a missing "panels" or
// "cells" just leaves that list empty. Cell order is kept because the menu numbers cells by
// position.
std::optional<PanelState> parse_panel_state(std::string_view text) {
  const auto doc = parse_strict(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  PanelState out;
  if (const auto panels = doc->find("panels"); panels != doc->end()) {
    if (!panels->is_array()) return std::nullopt;
    for (const auto& item : *panels) {
      auto panel = parse_panel(item);
      if (!panel) return std::nullopt;
      out.panels.push_back(std::move(*panel));
    }
  }
  if (const auto cells = doc->find("cells"); cells != doc->end()) {
    if (!cells->is_array()) return std::nullopt;
    for (const auto& item : *cells) {
      auto cell = parse_cell(item);
      if (!cell) return std::nullopt;
      out.cells.push_back(std::move(*cell));
    }
  }
  return out;
}

// No variable, no file and an unreadable document all look the same to the caller: a state without
// panels or cells.
PanelState read_state() {
  const auto path = getenv_utf8("KVELM_STATE_FILE");
  if (!path || path->empty()) return {};
  std::ifstream in(*path, std::ios::binary);
  if (!in) return {};
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return {};
  return parse_panel_state(buffer.str()).value_or(PanelState{});
}

std::vector<Cell> read_cells() {
  return read_state().cells;
}

// Each group of four characters yields 24 bits, cut into three bytes. "TWE=" has the values 19,
// 22, 4 and 0, so bits is 0x4D6100: bytes 0x4D and 0x61 are kept ("Ma") and the padded third is
// dropped. Empty text decodes to empty bytes.
std::optional<std::string> base64_decode_strict(std::string_view text) {
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<std::size_t>(k)];
      // '=' counts as padding only in the last two places of the last group; anywhere else it
      // falls through to value(), which refuses it.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    if (pad == 2 && text[i + 2] != '=') return std::nullopt;
    const unsigned bits = static_cast<unsigned>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out += static_cast<char>(bits >> 16 & 0xFF);
    if (pad == 2) {
      // Bits that padding cuts off must be zero, so each byte string has a single accepted
      // spelling: "TQ==" gives "M", but "TR==" leaves 0x1000 over and is refused.
      if ((bits & 0xFFFF) != 0) return std::nullopt;
    } else {
      out += static_cast<char>(bits >> 8 & 0xFF);
      if (pad == 1) {
        if ((bits & 0xFF) != 0) return std::nullopt;
      } else {
        out += static_cast<char>(bits & 0xFF);
      }
    }
  }
  return out;
}

// A failure at any stage, or one item that is not a string, gives an empty list. Names that are
// blank after trimming are dropped one by one.
std::vector<std::string> decode_shells(std::string_view value) {
  if (value.empty()) return {};
  const auto bytes = base64_decode_strict(value);
  if (!bytes) return {};
  const auto doc = parse_strict(*bytes);
  if (!doc || !doc->is_array()) return {};
  std::vector<std::string> names;
  for (const auto& item : *doc) {
    if (!item.is_string()) return {};
    std::string name = text::trim(item.get<std::string>());
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

// An empty list makes run_action open a terminal straight away instead of showing a picker.
std::vector<std::string> read_shells() {
  const auto value = getenv_utf8("KVELM_SHELLS");
  return value ? decode_shells(*value) : std::vector<std::string>{};
}

// Runs kubectl with the given arguments and waits for it to end. A result has either lines or an
// error, never both; a successful run without output has neither.
KubectlResult kubectl_lines(const std::vector<std::string>& args) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // The reason is taken before the closes below, since close may change errno.
    const std::string reason = std::strerror(errno);
    close_fd(out_pipe[0]), close_fd(out_pipe[1]), close_fd(err_pipe[0]), close_fd(err_pipe[1]);
    return {{}, "could not run kubectl: " + reason};
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With /dev/null as its input, kubectl can neither swallow keys meant for the menu nor wait for
  // an answer.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The copies made by dup2 stay open across exec, while the pipe ends themselves carry O_CLOEXEC
  // and vanish from kubectl.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  // kubectl gets the default dispositions and an empty mask, whatever the menu has set up.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGWINCH}) sigaddset(&defaults, sig);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  // The signal set and mask given above take effect only when their flags are set here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  std::string program = "kubectl";
  argv.push_back(program.data());
  // argv needs writable char pointers, so they point into these copies, which must not be resized
  // or destroyed before the spawn.
  std::vector<std::string> copies = args;
  for (auto& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp searches PATH and returns its error number directly, so the message below uses rc
  // and not errno.
  const int rc = ::posix_spawnp(&pid, "kubectl", &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write ends: while one stays open, read never reports end of file and
  // the loop below would not finish.
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (rc != 0) {
    close_fd(out_pipe[0]), close_fd(err_pipe[0]);
    return {{}, std::string("could not run kubectl: ") + std::strerror(rc)};
  }

  std::string out;
  std::string err;
  // Both pipes are drained together. Reading one to its end first could hang, with kubectl blocked
  // on writing to the other once that is full.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      // poll skips negative descriptors and reports 0 for them. Any other event, a hang-up
      // included, leads to a read, which tells data from end of file.
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[k]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close_fd(fds[k].fd);
        fds[k].fd = -1;
        --open;
      }
    }
  }
  for (auto& fd : fds) close_fd(fd.fd);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal counts as failure too. Only the first line of the error output is kept,
  // because the picker shows the text in a single row.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const std::string message = first_line(text::trim(text::lossy_utf8(err)));
    return {{}, message.empty() ? std::string("kubectl failed") : message};
  }

  KubectlResult result;
  std::istringstream lines(text::lossy_utf8(out));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = text::trim(line);
    if (!line.empty()) result.lines.push_back(std::move(line));
  }
  return result;
}

// "-o name" prints "namespace/default"; the part up to the last slash is cut, leaving "default".
// The request timeout limits how long an unreachable cluster holds up the menu.
KubectlResult read_namespaces() {
  auto result = kubectl_lines({"get", "namespaces", "-o", "name", "--request-timeout=3s"});
  for (auto& line : result.lines) {
    if (const auto slash = line.rfind('/'); slash != std::string::npos) line = line.substr(slash + 1);
  }
  return result;
}

// A failed query and an empty answer both give none, and the context picker then marks no entry as
// current.
std::optional<std::string> read_current_context() {
  auto result = kubectl_lines({"config", "current-context"});
  if (result.error || result.lines.empty()) return std::nullopt;
  return result.lines.front();
}

KubectlResult read_contexts() {
  return kubectl_lines({"config", "get-contexts", "-o", "name"});
}

}  // namespace kvelm::state
