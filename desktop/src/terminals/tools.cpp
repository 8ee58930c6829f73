/*
 * Finds the built-in kubectl and the one a new terminal would run, asks both for their version in
 * child processes, and removes the files of kubectl for WSL. Status requests go from
 * tools_status_for to two cached readers, which call run_child on threads of their own and hand
 * out shared futures; a caller waits a limited time and otherwise reports the version as not known
 * yet. The shared state is the maps in read_once and the list of busy tools, guarded by separate
 * mutexes. Download and removal requests enter through tool_action, and outcome_for joins their
 * result, failed or not, with a status taken afterwards.
 */
#include "terminals/tools.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>

#include <tuple>

#include "app/app_dirs.hpp"
#include "base/spawn.hpp"
#include "base/utf8.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "terminals/kvelm.hpp"

namespace quelmar::tools {
namespace {

// The kubectl release the application is pinned to. Its published digests are only read
// where the application downloads kubectl, which it does not on Linux.
constexpr std::string_view pin_text = R"({
  "version": "v1.37.4",
  "sha256": {}
})";

// Together with downloads_root these names give <local data>/tools/linux/kubectl, the path
// remove_from deletes.
constexpr std::string_view wsl_folder = "linux";
constexpr std::string_view wsl_executable = "kubectl";
constexpr std::string_view wsl_display_name = "kubectl for WSL";
// Both the one tool name tool_action accepts and the key under which BusyGuard marks a removal as
// running.
constexpr std::string_view wsl_tool_name = "wslKubectl";

// How long kubectl may take to tell its version, and how long a status waits for that
// answer on the caller's thread (a later status takes the answer once the read has ended).
constexpr auto kubectl_version_limit = std::chrono::seconds{3};
// Half a second longer than the child's own limit, so a kubectl that hangs is normally reported as
// not answering within 3 seconds instead of as still being asked.
constexpr auto kubectl_version_wait = std::chrono::milliseconds{3500};
constexpr std::size_t max_version_length = 64;
// What is kept of a child's output, and what of it is shown.
constexpr std::size_t max_child_output = 16 * 1024;
// Counted before the closing ellipsis, which shown_output adds on top.
constexpr std::size_t max_shown_bytes = 400;
constexpr std::size_t max_shown_lines = 4;

// A release name as kubectl prints one ("v1.32.4", "v1.33.0-rc.1+abc"); anything else is
// not shown.
bool plausible_version(std::string_view v) {
  // At least one character must follow the "v", so "v" alone fails and "v1.32.4" passes. Only
  // length and alphabet are checked, not the order of the parts.
  if (v.size() < 2 || v.size() > max_version_length || v.front() != 'v') return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
           c == '+';
  });
}

// Read `ending` first: exit_code keeps its initial 0 after not_started and timed_out, so a zero
// there does not mean success.
struct ChildRun {
  enum class Ending { exited, not_started, timed_out } ending = Ending::exited;
  int exit_code = 0;    // 128 + the signal when a signal ended it
  std::string out;      // at most max_child_output bytes
  bool capped = false;  // stopped for printing too much; its status then says nothing
};

// Runs argv (no shell) with only HOME and PATH, reading at most max_child_output bytes of
// its standard output; past the limit or the cap its process group is killed.
ChildRun run_child(const std::vector<std::string>& argv) {
  std::vector<std::string> env;
  for (const char* name : {"HOME", "PATH"}) {
    // An unset variable is left out instead of being passed on empty.
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  ChildRun run;
  auto child = spawn::spawn_piped(argv, env);
  if (!child) {
    run.ending = ChildRun::Ending::not_started;
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + kubectl_version_limit;
  // Standard error is drained too although its bytes are dropped; a child that filled an unread
  // pipe would block and run into the time limit.
  std::array<pollfd, 2> fds{pollfd{child->out.get(), POLLIN, 0}, pollfd{child->err.get(), POLLIN, 0}};
  std::array<char, 4096> buffer{};
  bool killed = false;
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Checked before each poll, because a negative timeout would make poll wait without limit.
    // Less than a whole millisecond left rounds down to 0 and counts as expired. The negative pid
    // addresses the process group, so helpers the child started there end with it and cannot hold
    // the pipes open.
    if (left.count() <= 0 || run.out.size() >= max_child_output) {
      ::kill(-child->pid, SIGKILL);
      // When time and cap run out together, the time limit wins and the run is reported as timed
      // out.
      killed = left.count() <= 0;
      run.capped = !killed;
      break;
    }
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        // poll skips entries with a negative descriptor, and the loop ends once both are negative.
        // The descriptor itself still belongs to `child`.
        fds[i].fd = -1;  // closed or failed: no more from this pipe
      } else if (i == 0) {
        // Keeps only what fits: with 14000 bytes held and 4096 just read, 2384 are appended, which
        // reaches the cap of 16384 exactly.
        run.out.append(buffer.data(), std::min(static_cast<std::size_t>(n), max_child_output - run.out.size()));
      }
    }
  }
  int status = 0;
  // Reaps the child on each way out of the loop, so no zombie stays behind; a signal that
  // interrupts the wait only repeats it.
  while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) {
    run.ending = ChildRun::Ending::timed_out;
  } else {
    // A run killed at the cap ends here with 128 + 9 = 137, which is why read_client_version looks
    // at `capped` before it reports a status.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return run;
}

// clientVersion.gitVersion of `kubectl version --client -o json`, or none.
std::optional<std::string> read_kubectl_version(const std::filesystem::path& kubectl) {
  auto ran = run_child({kubectl.string(), "version", "--client", "-o", "json"});
  std::optional<std::string> version;
  // A capped run fails this test through its exit code 137, so JSON cut off in the middle is not
  // parsed.
  if (ran.ending == ChildRun::Ending::exited && ran.exit_code == 0) {
    auto parsed = json::parse(ran.out);
    if (parsed && parsed->is_object()) {
      auto client = parsed->find("clientVersion");
      if (client != parsed->end() && client->is_object()) {
        auto git = client->find("gitVersion");
        if (git != client->end() && git->is_string()) {
          // The text comes from the executable's output, so it must look like a release name
          // before it is passed on.
          if (auto text = git->get<std::string>(); plausible_version(text)) version = std::move(text);
        }
      }
    }
  }
  if (!version) log::debug(log_target, "Could not read the built-in kubectl's version");
  return version;
}

// Text and problem can both be set: a kubectl that prints a message and exits with 1 yields its
// message and "It ended with status 1."
ClientVersion read_client_version(const std::filesystem::path& kubectl) {
  auto ran = run_child({kubectl.string(), "version", "--client"});
  ClientVersion out;
  switch (ran.ending) {
    case ChildRun::Ending::not_started: out.problem = "It could not be started."; return out;
    case ChildRun::Ending::timed_out:
      out.problem = "It did not answer within " + std::to_string(kubectl_version_limit.count()) + " seconds.";
      return out;
    case ChildRun::Ending::exited: break;
  }
  // Output of nothing but white space is trimmed to an empty string, which leaves `text` unset and
  // leads to "It printed nothing." below when the status gives no problem of its own.
  if (auto shown = shown_output(ran.out); !shown.empty()) out.text = std::move(shown);
  if (ran.exit_code != 0 && !ran.capped) {
    out.problem = "It ended with status " + std::to_string(ran.exit_code) + ".";
  } else if (!out.text) {
    out.problem = "It printed nothing.";
  }
  return out;
}

// One read per key and run.
template <class Key, class Value>
std::shared_future<Value> read_once(const Key& key, std::function<Value()> read) {
  // The statics exist once per pair of Key and Value, so the two kinds of read have separate maps.
  // The lock covers only the lookup and the start of the thread, not the read. The map keeps a
  // reference to each future for the whole run: dropping the last reference to a std::async result
  // blocks until it is done, which would defeat the callers' limited waits. Failed answers stay in
  // the map as well.
  static std::mutex lock;
  static std::map<Key, std::shared_future<Value>> reads;
  std::lock_guard g(lock);
  auto it = reads.find(key);
  if (it == reads.end()) it = reads.emplace(key, std::async(std::launch::async, std::move(read)).share()).first;
  return it->second;
}

// Keyed by path alone: a built-in kubectl replaced at the same path keeps its first answer, or its
// first failure, until the application restarts.
std::shared_future<std::optional<std::string>> kubectl_version_read(const std::filesystem::path& kubectl) {
  return read_once<std::filesystem::path, std::optional<std::string>>(
      kubectl, [kubectl] { return read_kubectl_version(kubectl); });
}

// Keyed by the file's identity too, so a kubectl replaced while the application runs is
// asked again.
std::shared_future<ClientVersion> client_version_read(const std::filesystem::path& kubectl) {
  // stat follows links, so the key describes the target; a link pointed at a file of another size
  // or time is asked again.
  struct stat st {};
  if (::stat(kubectl.c_str(), &st) != 0) {
    // This ready answer bypasses read_once and is not remembered, so a file that appears later is
    // still asked.
    std::promise<ClientVersion> gone;
    gone.set_value({std::nullopt, "It could not be started."});
    return gone.get_future().share();
  }
  using Key = std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t>;
  const Key key{kubectl.string(), static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
  return read_once<Key, ClientVersion>(key, [kubectl] { return read_client_version(kubectl); });
}

ClientVersion waited(const std::shared_future<ClientVersion>& read) {
  if (read.wait_for(kubectl_version_wait) != std::future_status::ready) {
    // Only this caller gets the placeholder; it is not stored, and the read goes on in the
    // background.
    return {std::nullopt, "It is still being asked for its version."};
  }
  return read.get();
}

// One execute bit for owner, group or others is enough: mode 0644 gives 0 and fails, 0744 gives
// 0100 and passes. Whether this user may run the file is not asked; find_path_kubectl adds that
// test with access().
bool executable_regular_file(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Why there is no built-in kubectl, for the user.
std::string bundled_absent_reason(const std::optional<std::filesystem::path>& resource_dir) {
  // Meant to be called only after find_bundled_kubectl_dir found nothing: the last return takes a
  // file that exists to be the wrong kind or not executable. Paths go through shown_output because
  // a file name may hold control characters or invalid UTF-8.
  if (!resource_dir) return "Quelmar cannot find its resource folder.";
  const auto file = *resource_dir / "tools" / "kubectl";
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0)
    return "This build ships no kubectl: " + shown_output(file.string()) + " does not exist.";
  return shown_output(file.string()) + " is not an executable file.";
}

// True for an empty string, so callers fix the length first.
bool is_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

bool hyphenated_uuid(std::string_view s) {
  // 36 is 8 + 4 + 4 + 4 + 12 hex digits and 4 hyphens. This check must come first, as the fixed
  // indexes and substr calls below rely on it.
  if (s.size() != 36) return false;
  for (std::size_t i : {8U, 13U, 18U, 23U}) {
    if (s[i] != '-') return false;
  }
  return is_hex(s.substr(0, 8)) && is_hex(s.substr(9, 4)) && is_hex(s.substr(14, 4)) && is_hex(s.substr(19, 4)) &&
         is_hex(s.substr(24));
}

// `prefix` must be given in lower case, since only `s` is folded; "URN:UUID:" then matches
// "urn:uuid:".
bool iequals_prefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

/// The simple, hyphenated, braced and urn forms.
bool parses_as_uuid(std::string_view s) {
  // The lengths keep the forms apart: 32 plain, 36 hyphenated, 38 with braces, and 9 + 36 = 45
  // with the urn prefix.
  if (s.size() == 32) return is_hex(s);
  if (hyphenated_uuid(s)) return true;
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return hyphenated_uuid(s.substr(1, 36));
  if (iequals_prefix(s, "urn:uuid:")) return hyphenated_uuid(s.substr(9));
  return false;
}

// A file that is already gone counts as success, so a removal can be repeated. Other failures
// carry the system's text and number, such as "Permission denied (os error 13)".
std::optional<ToolError> remove_if_present(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::remove(file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return ToolError{ToolErrorKind::remove, ec.message() + " (os error " + std::to_string(ec.value()) + ")"};
  }
  return std::nullopt;
}

// Clears leftovers named kubectl.<uuid>.part as a best effort: a folder that cannot be read or a
// file that cannot be deleted is passed over and does not fail the removal.
void remove_stale_parts(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  const std::string prefix = std::string(wsl_executable) + ".";
  constexpr std::string_view suffix = ".part";
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // The prefix has 8 characters, so names of 12 or fewer are skipped. That drops "kubectl.part",
    // where prefix and suffix share the dot; without this test its middle length, 12 - 8 - 5,
    // would wrap around.
    if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    const std::string_view middle =
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // Files whose middle part is not a UUID, such as "kubectl.old.part", are left alone.
    if (!parses_as_uuid(middle)) continue;
    std::error_code sec;
    // symlink_status does not follow links, so links and folders with a matching name stay.
    if (std::filesystem::symlink_status(it->path(), sec).type() != std::filesystem::file_type::regular) continue;
    std::filesystem::remove(it->path(), sec);
  }
}

// Guards `busy`, and is held only while the list is read or changed, not while an action runs.
std::mutex busy_lock;
std::vector<std::string> busy;  // the tools whose action runs

// Marks a tool as busy for as long as the guard lives. A second request is turned away at once
// instead of waiting for the first.
class BusyGuard {
 public:
  // `tool` must not be empty: an empty name stands for a moved-from guard, and its entry would not
  // be taken out again.
  static std::optional<BusyGuard> acquire(std::string tool) {
    std::lock_guard g(busy_lock);
    if (std::find(busy.begin(), busy.end(), tool) != busy.end()) return std::nullopt;
    busy.push_back(tool);
    return BusyGuard(std::move(tool));
  }
  BusyGuard(BusyGuard&& other) noexcept : m_tool(std::exchange(other.m_tool, std::string())) {}
  BusyGuard& operator=(BusyGuard&&) = delete;
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;
  ~BusyGuard() {
    // This test must come before the lock. The temporary that acquire moves into its optional is
    // destroyed while busy_lock is still held; locking again there would deadlock, and erasing
    // would free the tool too early.
    if (m_tool.empty()) return;
    std::lock_guard g(busy_lock);
    busy.erase(std::remove(busy.begin(), busy.end(), m_tool), busy.end());
  }

 private:
  explicit BusyGuard(std::string tool) : m_tool(std::move(tool)) {}
  std::string m_tool;
};

// Fills in the first {} only; text without one is returned unchanged.
std::string format_template(std::string_view text) {
  std::string out(text);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, wsl_display_name);
  return out;
}

// Only a missing, malformed or unknown `tool` gives an error answer. An action that fails still
// answers with a value, whose "error" field holds the message. `places` is called only once the
// name has been accepted.
dispatcher::Answer tool_action(const dispatcher::Invocation& inv, bool remove, const std::function<Places()>& places) {
  auto tool = dispatcher::arg<std::string>(inv, "tool");
  if (!tool) return dispatcher::Answer::error(tool.error());
  if (*tool != wsl_tool_name) {
    const std::array<std::string_view, 1> variants{wsl_tool_name};
    return dispatcher::Answer::error(QuelmarError::other(
        dispatcher::invalid_args_message("tool", inv.command, json::unknown_variant_message(*tool, variants))));
  }
  return dispatcher::Answer::value(remove ? tools_remove(places()) : tools_download(places()));
}

}  // namespace

std::string_view pin_document() {
  return pin_text;
}

Places app_places() {
  Places p;
  // A folder that cannot be determined leaves its field empty, and the functions below treat that
  // as "not found". A PATH that is not valid UTF-8 is handled as if it were unset.
  if (auto r = app_dirs::resource_dir()) p.resource_dir = *r;
  if (auto d = app_dirs::local_data_dir()) p.local_data_dir = *d;
  if (const char* path = std::getenv("PATH"); path && valid_utf8(path)) p.search_path = path;
  return p;
}

std::optional<std::filesystem::path> find_path_kubectl(const Places& places) {
  std::vector<std::filesystem::path> dirs;
  if (auto helper = kvelm::find_kvelm_bin_dir(places.resource_dir)) dirs.push_back(*helper);
  if (places.search_path) {
    std::string_view rest = *places.search_path;
    while (true) {
      const auto colon = rest.find(':');
      // For "/a::/b" the elements are "/a", "" and "/b", and the empty one fails is_absolute. With
      // no colon left, substr takes the whole rest.
      const std::filesystem::path element(std::string(rest.substr(0, colon)));
      if (element.is_absolute()) dirs.push_back(element);
      // Must leave the loop before remove_prefix: npos + 1 is 0, which would remove nothing and
      // repeat the last element forever.
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const auto& dir : dirs) {
    const auto file = dir / "kubectl";
    // Both tests are needed: access() also succeeds for a folder that may be entered, while the
    // mode bits alone would accept a file that only another user may run.
    if (executable_regular_file(file) && ::access(file.c_str(), X_OK) == 0) return file;
  }
  return std::nullopt;
}

std::string shown_output(std::string_view raw) {
  std::string out;
  // Counts the line being written, so the fourth line break makes it 5 and cuts: five lines of
  // input give four and an ellipsis. Trimming first keeps a final line break from counting.
  std::size_t lines = 1;
  bool cut = false;
  for_each_code_point(trim_unicode_whitespace(raw), [&](std::uint32_t cp) {
    // The callback cannot stop the iteration, so the code points after a cut are skipped here.
    if (cut) return;
    std::string piece;
    if (cp == '\n') {
      if (++lines > max_shown_lines) {
        cut = true;
        return;
      }
      piece = "\n";
    } else if (cp == '\t') {
      piece = " ";
    } else if (is_control_code_point(cp)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, cp < 0x80 ? "\\x%02X" : "\\u{%04X}", static_cast<unsigned>(cp));
      piece = hex;
    } else {
      append_utf8(piece, cp);
    }
    // A piece is added whole or not at all, so no character is split: at 399 bytes a two-byte
    // character would make 401, and the text is cut before it.
    if (out.size() + piece.size() > max_shown_bytes) {
      cut = true;
      return;
    }
    out += piece;
  });
  if (cut) out += "\u2026";
  return out;
}

ClientVersion path_kubectl_version(const std::filesystem::path& kubectl) {
  return waited(client_version_read(kubectl));
}

std::optional<std::filesystem::path> find_bundled_kubectl_dir(
    const std::optional<std::filesystem::path>& resource_dir) {
  if (!resource_dir) return std::nullopt;
  auto candidate = *resource_dir / "tools";
  if (executable_regular_file(candidate / "kubectl")) return candidate;
  return std::nullopt;
}

std::optional<std::filesystem::path> find_bundled_kubectl_dir() {
  return find_bundled_kubectl_dir(app_places().resource_dir);
}

std::optional<std::filesystem::path> downloads_root(const Places& places) {
  if (!places.local_data_dir) return std::nullopt;
  return *places.local_data_dir / "tools";
}

std::optional<std::string> bundled_kubectl_version(const std::filesystem::path& dir) {
  auto read = kubectl_version_read(dir / "kubectl");
  // A slow answer and a failed read both give none here; a later call can still pick up the slow
  // one.
  if (read.wait_for(kubectl_version_wait) != std::future_status::ready) return std::nullopt;
  return read.get();
}

nlohmann::ordered_json bundled_kubectl(const Places& places) {
  nlohmann::ordered_json out;
  // The folder alone decides "available", so a kubectl that is present but does not tell its
  // version is available with a null version.
  const auto dir = find_bundled_kubectl_dir(places.resource_dir);
  // The version of the executable that is there, not the one the application is pinned to.
  const auto version = dir ? bundled_kubectl_version(*dir) : std::nullopt;
  out["version"] = version ? nlohmann::ordered_json(*version) : nlohmann::ordered_json(nullptr);
  out["available"] = dir.has_value();
  out["absentReason"] =
      dir ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(bundled_absent_reason(places.resource_dir));
  return out;
}

nlohmann::ordered_json tools_status_for(const Places& places) {
  nlohmann::ordered_json out;
  // What a new terminal runs: its PATH is the helper's folder and then this process's PATH,
  // with the built-in kubectl (when turned on) only after them. Its read starts first, so
  // both reads run at once.
  const auto kubectl = find_path_kubectl(places);
  const auto read = kubectl ? std::optional(client_version_read(*kubectl)) : std::nullopt;
  out["bundledKubectl"] = bundled_kubectl(places);
  out["wslKubectl"] = nullptr;
  nlohmann::ordered_json on_path = nullptr;
  if (kubectl) {
    // The read has been running since before bundled_kubectl was called, so time spent waiting
    // there has counted for this one too.
    const auto version = waited(*read);
    on_path = nlohmann::ordered_json::object();
    on_path["path"] = shown_output(kubectl->string());
    on_path["version"] = version.text ? nlohmann::ordered_json(*version.text) : nlohmann::ordered_json(nullptr);
    on_path["versionProblem"] =
        version.problem ? nlohmann::ordered_json(*version.problem) : nlohmann::ordered_json(nullptr);
  }
  out["pathKubectl"] = on_path;
  return out;
}

// The log gets the short detail, for a failed removal the system's error text; the returned
// message leaves that out.
std::string report_failure(std::string_view action, const ToolError& error) {
  std::string detail;
  std::string message;
  switch (error.kind) {
    case ToolErrorKind::unsupported:
      detail = "Unsupported";
      message = format_template("{} is not available on this system.");
      break;
    case ToolErrorKind::busy:
      detail = "Busy";
      message = format_template("{} is already being downloaded or removed.");
      break;
    case ToolErrorKind::no_data_dir:
      detail = "NoDataDir";
      message = "Quelmar could not find its local data folder, so nothing was downloaded.";
      break;
    case ToolErrorKind::remove:
      detail = error.os_error;
      message =
          format_template("Could not replace or remove {}. Close WSL terminals that are running it and try again.");
      break;
  }
  log::warn(log_target, "{} {} failed: {}", action, wsl_display_name, detail);
  return message;
}

nlohmann::ordered_json outcome_for(const Places& places, std::string_view action,
                                   const std::optional<ToolError>& error) {
  nlohmann::ordered_json out;
  nlohmann::ordered_json message = nullptr;
  if (error) message = report_failure(action, *error);
  // Taken after the action, so the caller sees the state it left behind. This may wait for version
  // reads.
  out["status"] = tools_status_for(places);
  out["error"] = message;
  return out;
}

std::optional<ToolError> remove_from(const std::filesystem::path& root) {
  const auto folder = root / wsl_folder;
  // The first failure ends the removal and leaves the rest in place. With this order a kubectl
  // that cannot be deleted may stay without its .installed.json, but this function does not leave
  // that file behind after deleting kubectl.
  if (auto e = remove_if_present(folder / (std::string(wsl_executable) + ".installed.json"))) return e;
  if (auto e = remove_if_present(folder / wsl_executable)) return e;
  remove_stale_parts(folder);
  std::error_code ec;
  // The folder goes only when nothing else is in it. A failure here is ignored, since the tool's
  // own files are already gone; `root` itself stays.
  if (std::filesystem::is_empty(folder, ec) && !ec) std::filesystem::remove(folder, ec);
  return std::nullopt;
}

nlohmann::ordered_json tools_remove(const Places& places) {
  std::optional<ToolError> error;
  {
    // The inner block releases the guard before outcome_for runs, so the tool does not stay busy
    // during the version reads.
    auto guard = BusyGuard::acquire(std::string(wsl_tool_name));
    if (!guard) {
      error = ToolError{ToolErrorKind::busy, {}};
    } else if (auto root = downloads_root(places); !root) {
      error = ToolError{ToolErrorKind::no_data_dir, {}};
    } else {
      error = remove_from(*root);
    }
  }
  return outcome_for(places, "Removing", error);
}

// Takes no guard and touches no files, so it answers "not available" even while a removal runs.
nlohmann::ordered_json tools_download(const Places& places) {
  return outcome_for(places, "Downloading", ToolError{ToolErrorKind::unsupported, {}});
}

std::vector<dispatcher::CommandDesc> commands(std::function<Places()> places) {
  using namespace dispatcher;
  return {
      sync_command("tools_get_bundled_kubectl",
                   [places](const Invocation&) { return Answer::value(bundled_kubectl(places())); }),
      sync_command("tools_status", [places](const Invocation&) { return Answer::value(tools_status_for(places())); }),
      async_command("tools_wsl_kubectl_check",
                    [](Invocation inv) -> boost::asio::awaitable<Answer> {
                      // The argument is checked although the answer is an empty list either way,
                      // so a malformed call is still reported.
                      auto start_stopped = arg<bool>(inv, "startStopped");
                      if (!start_stopped) co_return Answer::error(start_stopped.error());
                      co_return Answer::value(nlohmann::json::array());
                    }),
      async_command("tools_download",
                    [places](Invocation inv) -> boost::asio::awaitable<Answer> {
                      // The progress channel is accepted; nothing is ever sent on it here.
                      if (auto channel = channel_arg(inv, "onProgress"); !channel)
                        co_return Answer::error(channel.error());
                      // Runs to its end without suspending, including the waits for the status.
                      co_return tool_action(inv, false, places);
                    }),
      async_command(
          "tools_remove",
          [places](Invocation inv) -> boost::asio::awaitable<Answer> { co_return tool_action(inv, true, places); }),
  };
}

}  // namespace quelmar::tools
