/*
 * Prepares the environment that terminals inherit, and plays the waiting editor in a kubectl edit.
 * In that role the process writes a record with its own pid under the terminal's id, then polls
 * the file until it is released, replaced or gone, or until time runs out. The exit status carries
 * the outcome back to whoever started it.
 */
#include "entry.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/utf8.hpp"
#include "editor.hpp"
#include "private_fs.hpp"

namespace quelmar::entry {
namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The first match wins. A missing flag and a flag without a value both give an empty string.
std::string first_with_prefix(const std::vector<std::string>& args, std::string_view prefix) {
  for (const auto& a : args) {
    if (starts_with(a, prefix)) return a.substr(prefix.size());
  }
  return {};
}

}  // namespace

// Existing entries keep their order and flags, and only missing names are appended:
// "KUBECONFIG/p:FOO" becomes "KUBECONFIG/p:FOO:TERM:COLORTERM".
std::string rebuild_wslenv(const std::optional<std::string>& current) {
  std::vector<std::string> entries;
  if (current && !current->empty()) {
    std::string_view rest = *current;
    while (true) {
      const auto colon = rest.find(':');
      entries.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const std::string_view name : {"TERM", "COLORTERM", "KUBECONFIG"}) {
    const bool listed = std::any_of(entries.begin(), entries.end(), [&](const std::string& e) {
      // Compares the name in front of the slash, so an entry with flags counts as listed.
      return std::string_view(e).substr(0, e.find('/')) == name;
    });
    if (!listed) entries.emplace_back(name);
  }
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ':';
    out += entries[i];
  }
  return out;
}

// Changes the environment of the whole process, so it belongs before the start of any thread that
// might read it.
void prepare_environment() {
  ::setenv("TERM", "xterm-256color", 1);
  ::setenv("COLORTERM", "truecolor", 1);
  std::optional<std::string> current;
  // A value that is not valid UTF-8 is treated as unset and replaced.
  if (const char* v = std::getenv("WSLENV"); v != nullptr && valid_utf8(v)) current = v;
  ::setenv("WSLENV", rebuild_wslenv(current).c_str(), 1);
}

bool is_kubectl_edit_invocation(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), kubectl_edit_flag) != args.end();
}

int run_kubectl_edit_handoff(const std::vector<std::string>& args, HandoffTiming timing) {
  const std::string terminal_id = first_with_prefix(args, terminal_editor_id_prefix);
  // A distribution name is accepted for compatibility with WSL terminals and not used here.
  (void)first_with_prefix(args, wsl_distro_prefix);

  std::string file = args.empty() ? std::string() : args.back();
  struct stat st {};
  // An option or a path that does not exist leaves the file empty; the hand-off still goes ahead
  // with an empty path.
  if (starts_with(file, "--") || ::stat(file.c_str(), &st) != 0) file.clear();

  if (!editor::valid_edit_terminal_id(terminal_id)) return 1;
  if (!private_fs::ensure_private_dir(editor::get_kubectl_edits_dir())) return 1;

  const auto own_pid = static_cast<std::uint32_t>(::getpid());
  const editor::KubectlEditData record{file, own_pid, false, terminal_id, std::nullopt};
  const auto record_path = editor::get_kubectl_edit_tmp_path(terminal_id);
  if (!private_fs::write_private_atomic(record_path, editor::write_kubectl_edit_data(record))) return 1;

  // The steady clock keeps the limit unaffected by changes to the system time.
  const auto started = std::chrono::steady_clock::now();
  int failed_reads = 0;
  while (true) {
    std::this_thread::sleep_for(timing.poll_interval);
    if (std::chrono::steady_clock::now() - started >= timing.time_limit) return 1;
    auto text = private_fs::read_private_string(record_path);
    if (!text) {
      // Only failures in a row count, so a brief one is forgiven; a record that stays unreadable
      // is taken as released.
      if (++failed_reads >= handoff_max_failed_reads) return 0;
      continue;
    }
    failed_reads = 0;
    auto parsed = editor::read_kubectl_edit_data(*text);
    // A record that can be read but not parsed is simply polled again, until the time limit at the
    // latest.
    if (!parsed) continue;
    // Another pid means that a different process now holds this terminal's record, so this one
    // stops waiting.
    if (parsed->pid != own_pid || parsed->ready_to_exit) return 0;
  }
}

}  // namespace quelmar::entry
