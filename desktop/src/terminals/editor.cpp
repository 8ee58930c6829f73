/*
 * Passes a file from a waiting kubectl editor process to the application and back through one JSON
 * record per terminal in a per-user directory. The hand-off process writes the record with its pid
 * and polls it until it is marked released, replaced or gone. In the application, the directory
 * watcher pushes file events into a queue, and a reader thread gathers them into batches and
 * announces each pending file to the page. The page's answer rewrites kubectl's file when saving,
 * then marks the record released. Registered terminals and last announced paths are shared between
 * threads, each under its own lock.
 */
#include "terminals/editor.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/entry.hpp"
#include "app/private_fs.hpp"
#include "base/utf8.hpp"
#include "json/json.hpp"
#include "kubernetes/wsl.hpp"
#include "log/log.hpp"
#include "runtime/blocking.hpp"

namespace quelmar::editor {
namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
  // substr shortens the count to what is there, so a text shorter than the prefix compares unequal
  // instead of reading past its end.
  return s.substr(0, prefix.size()) == prefix;
}

// Gives what follows the prefix in the first match. No match and a bare prefix both give an empty
// string, which the terminal id rule later refuses.
std::string first_with_prefix(const std::vector<std::string>& args, std::string_view prefix) {
  for (const auto& a : args) {
    if (starts_with(a, prefix)) return a.substr(prefix.size());
  }
  return {};
}

// Changes A to Z only, whatever the locale, so the bytes of UTF-8 characters pass through
// untouched.
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
bool ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

QuelmarError unsafe_path() {
  return QuelmarError::editor(std::string(unsafe_path_message));
}

// Compares whole components, split at either slash: "a/../b" and "a\.." are caught, while "a..b"
// is an ordinary name.
bool has_parent_component(std::string_view path) {
  std::size_t start = 0;
  // The bound includes size() so that the piece after the last separator is looked at too; the
  // step past the end then stops the loop.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

Result<std::string> effective_edit_path(const KubectlEditData& data) {
  const std::string& path = data.path;
  if (has_parent_component(path)) return fail(unsafe_path());
  // An empty distribution name counts as no WSL record.
  if (!data.wsl_distro || data.wsl_distro->empty()) {
    std::string copy = path;
    // Lower case and backslashes only in a copy for the comparisons below, so "//Server/x" is
    // recognised as a share. The caller gets the path back as recorded.
    for (char& c : copy) c = c == '/' ? '\\' : ascii_lower(c);
    if (starts_with(copy, "\\\\")) {
      // In "\\?\c:\x" the drive letter is at index 4 and the colon at 5, hence the minimum length
      // of 6. Other forms starting with two backslashes pass only if they name a WSL share.
      const bool long_drive =
          copy.size() >= 6 && starts_with(copy, "\\\\?\\") && ascii_letter(copy[4]) && copy[5] == ':';
      const bool wsl_share = starts_with(copy, "\\\\wsl.localhost\\") || starts_with(copy, "\\\\wsl$\\");
      if (!long_drive && !wsl_share) return fail(unsafe_path());
    }
    return path;
  }
  const std::string& distro = *data.wsl_distro;
  if (auto valid = wsl::validate_wsl_distribution(distro); !valid) return fail(valid.error());
  // Requires a single leading slash and no backslash, so the Linux path cannot bring in separators
  // of its own once it is put into the Windows form.
  if (!starts_with(path, "/") || starts_with(path, "//") || path.find('\\') != std::string::npos) {
    return fail(unsafe_path());
  }
  return wsl::wsl_linux_path_to_unc(distro, path);
}

std::string write_kubectl_edit_data(const KubectlEditData& data) {
  json::OrderedJson record;
  record["path"] = data.path;
  record["pid"] = data.pid;
  record["readyToExit"] = data.ready_to_exit;
  record["terminalId"] = data.terminal_id;
  if (data.wsl_distro) record["wslDistro"] = *data.wsl_distro;
  return json::dump_compact(record);
}

Result<KubectlEditData> read_kubectl_edit_data(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(QuelmarError::from_serialization(parsed.error().message));
  auto reader = json::RecordReader::open(*parsed, "KubectlEditData");
  if (!reader) return fail(QuelmarError::from_serialization(reader.error().message));

  KubectlEditData data;
  auto read = reader->read(json::Field{"path", data.path}, json::Field{"pid", data.pid},
                           json::Field{"readyToExit", data.ready_to_exit}, json::Field{"terminalId", data.terminal_id},
                           json::Field{"wslDistro", data.wsl_distro});
  if (!read) return fail(QuelmarError::from_serialization(read.error().message));
  return data;
}

// Read from the environment on each call. The editor process and the application meet in the same
// directory only if both see the same TMPDIR and run as the same effective user.
std::filesystem::path get_kubectl_edits_dir() {
  const char* tmpdir = std::getenv("TMPDIR");
  const std::filesystem::path base = (tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : "/tmp";
  return base / (std::string(kubectl_edits_dir_prefix) + "-" + std::to_string(::geteuid()));
}

// The id becomes part of file names, so dots and slashes are refused: "e2e-1" passes, "../x" does
// not.
bool valid_edit_terminal_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::filesystem::path get_kubectl_edit_tmp_path(std::string_view terminal_id) {
  return get_kubectl_edits_dir() / (std::string(terminal_id) + ".json");
}

// Ends in .sh, so the reader, which looks at .json names, does not take the script for a record.
std::filesystem::path get_kubectl_edit_helper_path(std::string_view terminal_id) {
  return get_kubectl_edits_dir() / ("edit-helper-" + std::string(terminal_id) + ".sh");
}

int run_kubectl_edit_handoff(const std::vector<std::string>& args, HandoffTiming timing) {
  const std::string terminal_id = first_with_prefix(args, entry::terminal_editor_id_prefix);
  // A distribution name is accepted for compatibility with WSL terminals and not used here.
  (void)first_with_prefix(args, entry::wsl_distro_prefix);

  // The file to edit is expected as the last argument. If that is an option or cannot be found,
  // the record is still written with an empty path, which the application will not announce.
  std::string file = args.empty() ? std::string() : args.back();
  struct stat st {};
  if (starts_with(file, "--") || ::stat(file.c_str(), &st) != 0) file.clear();

  if (!valid_edit_terminal_id(terminal_id)) return 1;
  if (!private_fs::ensure_private_dir(get_kubectl_edits_dir())) return 1;

  // The pid marks the record as belonging to this process; the loop below uses it to notice that
  // another one has taken the record over.
  const auto own_pid = static_cast<std::uint32_t>(::getpid());
  const KubectlEditData record{file, own_pid, false, terminal_id, std::nullopt};
  const auto record_path = get_kubectl_edit_tmp_path(terminal_id);
  if (!private_fs::write_private_atomic(record_path, write_kubectl_edit_data(record))) return 1;

  const auto started = std::chrono::steady_clock::now();
  int failed_reads = 0;
  while (true) {
    std::this_thread::sleep_for(timing.poll_interval);
    // Checked before each read, so even a record that never parses cannot hold the process past
    // the limit, 1800 seconds by default.
    if (std::chrono::steady_clock::now() - started >= timing.time_limit) return 1;
    auto text = private_fs::read_private_string(record_path);
    if (!text) {
      // Only failures in a row count. A deleted record, as when the terminal is unregistered, ends
      // the wait with 0 at the fifth failed read, about half a second at the default interval.
      if (++failed_reads >= handoff_max_failed_reads) return 0;
      continue;
    }
    failed_reads = 0;
    auto parsed = read_kubectl_edit_data(*text);
    if (!parsed) continue;
    // A different pid means a later hand-off of the same terminal has replaced the record, so this
    // process has nothing left to wait for.
    if (parsed->pid != own_pid || parsed->ready_to_exit) return 0;
  }
}

// ---------------------------------------------------------------------------------------

void EditEventQueue::push(fsnotify::Event event) {
  {
    std::lock_guard g(m_lock);
    // Events that arrive after closing are dropped; those already queued can still be popped.
    if (m_closed) return;
    m_events.push_back(std::move(event));
  }
  m_ready.notify_one();
}

std::optional<fsnotify::Event> EditEventQueue::pop(std::optional<std::chrono::milliseconds> limit) {
  std::unique_lock l(m_lock);
  // Closing also counts as ready, otherwise a reader waiting without a limit would never wake up
  // at shutdown.
  auto ready = [this] { return m_closed || !m_events.empty(); };
  if (limit) {
    if (!m_ready.wait_for(l, *limit, ready)) return std::nullopt;
  } else {
    m_ready.wait(l, ready);
  }
  // Reached with an empty queue only after close(), since the wait has succeeded by now. Remaining
  // events are handed out first.
  if (m_events.empty()) return std::nullopt;
  fsnotify::Event e = std::move(m_events.front());
  m_events.pop_front();
  return e;
}

void EditEventQueue::close() {
  {
    std::lock_guard g(m_lock);
    m_closed = true;
  }
  m_ready.notify_all();
}

KubectlEditState::~KubectlEditState() {
  stop();
}

void KubectlEditState::stop() {
  // The order matters: first the page is cut off, then the event source ends, and last the queue
  // is closed so that the reader can finish its remaining events and be joined.
  detach_app();
  std::unique_ptr<fsnotify::Watcher> stopped;
  {
    std::lock_guard g(watcher_lock);
    // Moved out under the lock but destroyed after it is released, so joining the watcher's thread
    // does not happen with watcher_lock held.
    stopped = std::move(watcher);
  }
  stopped.reset();  // its thread is joined: no handler runs from here on
  // There is no queue if the watcher was never set up. A second stop(), such as the destructor's
  // after an explicit one, finds no watcher and no joinable thread.
  if (queue) queue->close();
  if (reader.joinable()) reader.join();
}

void KubectlEditState::emit(std::string_view event, std::string payload_json) {
  // Held during the send, so once detach_app() has returned no event is still on its way through
  // the old handle.
  std::lock_guard g(m_app_lock);
  if (m_app != nullptr) m_app->emit_json(event, std::move(payload_json));
}

void KubectlEditState::set_app(dispatcher::AppHandle* app) {
  std::lock_guard g(m_app_lock);
  // Detaching is final: a terminal that starts during shutdown cannot attach a handle again.
  if (!m_detached) m_app = app;
}

void KubectlEditState::detach_app() {
  std::lock_guard g(m_app_lock);
  m_app = nullptr;
  m_detached = true;
}

namespace {

void report_watcher_failure(dispatcher::AppHandle& app, std::string_view log_line, const std::string& message) {
  log::error(log_target, "{}", log_line);
  app.emit_json(watcher_failed_event, json::dump_compact(json::Json(message)));
}

std::string watcher_failure(std::string_view lead, const std::string& error) {
  return std::string(lead) + std::string(inotify_hint) + " (" + error + ")";
}

/// The terminal id a path stands for: the stem of a name ending exactly in ".json".
std::optional<std::string> record_id_of(const std::filesystem::path& path) {
  // "e2e-1.json" gives "e2e-1"; files with another extension are passed over.
  if (path.extension() != ".json") return std::nullopt;
  std::string stem = path.stem().string();
  if (!valid_utf8(stem)) return std::nullopt;
  return stem;
}

/// The whole file, as UTF-8 text; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_edit_file(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string out = std::move(text).str();
  if (!valid_utf8(out)) return std::nullopt;
  return out;
}

// Sends the pending file of one terminal to the page, once per edit. The id comes from a file
// name, so it must belong to a registered terminal and agree with the id inside the record.
void announce(KubectlEditState& state, const std::string& id) {
  {
    std::lock_guard g(state.active_lock);
    if (state.active_terminals.count(id) == 0) return;
  }
  auto text = private_fs::read_private_string(get_kubectl_edit_tmp_path(id));
  if (!text) return;
  auto record = read_kubectl_edit_data(*text);
  // Releasing an edit rewrites the record too and so raises events of its own; the ready flag
  // keeps those from being announced as a new edit.
  if (!record || record->ready_to_exit || record->terminal_id != id) return;
  {
    std::lock_guard g(state.paths_lock);
    auto it = state.last_edit_paths.find(id);
    // One record can raise events in more than one batch, so a path already announced for this
    // terminal is skipped. A release or the end of the session clears the entry.
    if (it != state.last_edit_paths.end() && it->second == record->path) return;
    state.last_edit_paths[id] = record->path;
  }
  auto path = effective_edit_path(*record);
  if (!path) {
    log::warn(log_target, "Ignoring a kubectl edit handoff with an unsafe path");
    return;
  }
  auto content = read_edit_file(*path);
  if (!content) {
    log::warn(log_target, "Could not read kubectl edit file");
    return;
  }
  json::OrderedJson payload;
  payload["editDataFileContent"] = std::move(*content);
  // The checked form of the path, not the recorded one. The page sends it back, and the release
  // compares it with the same form.
  payload["editDataFilePath"] = *path;
  payload["pausedTerminalId"] = record->terminal_id;
  state.emit(edit_data_event, json::dump_compact(payload));
}

}  // namespace

void ensure_kubectl_edit_watcher(KubectlEditState& state, dispatcher::AppHandle& app) {
  std::lock_guard g(state.watcher_lock);
  // Each terminal start comes through here; once a watcher is stored, the later calls return at
  // once.
  if (state.watcher) return;
  state.set_app(&app);
  const auto dir = get_kubectl_edits_dir();
  if (auto made = private_fs::ensure_private_dir(dir); !made) {
    report_watcher_failure(app, "Failed to create kubectl edit subdir",
                           "Could not create edit temp directory: " + made.error().message);
    return;
  }
  auto queue = std::make_shared<EditEventQueue>();
  // Runs on the watcher's side, so it only queues the event and leaves file reading to the reader
  // thread. It holds the queue by shared ownership and does not touch the state.
  auto created = fsnotify::Watcher::create([queue](const tl::expected<fsnotify::Event, std::string>& event) {
    if (!event) return;
    if (event->kind == fsnotify::EventKind::create || event->kind == fsnotify::EventKind::modify) queue->push(*event);
  });
  if (!created) {
    report_watcher_failure(app, "Failed to create kubectl edit watcher",
                           watcher_failure("Could not initialise file watcher. ", created.error()));
    return;
  }
  if (auto watched = (*created)->watch(dir); !watched) {
    report_watcher_failure(app, "Failed to watch kubectl edit subdir",
                           watcher_failure("Could not start watching edit temp directory. ", watched.error()));
    return;
  }
  // Stored only after watching has begun. The failures above leave the field empty, which is what
  // lets the next call try again.
  state.watcher = std::move(*created);
  state.queue = queue;
  try {
    state.reader = std::thread(run_kubectl_edit_reader, std::ref(state), queue);
  } catch (const std::system_error& e) {
    // Without a reader the events would pile up unread, so the watcher is taken down again and the
    // next call starts afresh.
    state.watcher.reset();
    queue->close();
    report_watcher_failure(app, "Failed to start kubectl edit reader",
                           std::string("Could not start the kubectl edit reader: ") + e.what());
  }
}

void start_kubectl_edit_watcher(KubectlEditState& state, dispatcher::AppHandle& app, const std::string& terminal_id) {
  // The id is registered below even if the set-up failed, because a later terminal's start may
  // bring the watcher up for all registered ones.
  ensure_kubectl_edit_watcher(state, app);
  if (!valid_edit_terminal_id(terminal_id)) return;
  std::lock_guard g(state.active_lock);
  state.active_terminals.insert(terminal_id);
}

void unregister_kubectl_edit_terminal(KubectlEditState& state, const std::string& terminal_id) {
  // Checked before the id is used to build the names of files to delete.
  if (!valid_edit_terminal_id(terminal_id)) return;
  {
    std::lock_guard g(state.active_lock);
    state.active_terminals.erase(terminal_id);
  }
  {
    std::lock_guard g(state.paths_lock);
    state.last_edit_paths.erase(terminal_id);
  }
  std::error_code ec;
  // Removing the record also ends a hand-off process still waiting on it, since its reads then
  // fail. Errors are ignored because there is often no file to remove.
  std::filesystem::remove(get_kubectl_edit_tmp_path(terminal_id), ec);
  std::filesystem::remove(get_kubectl_edit_helper_path(terminal_id), ec);
}

void run_kubectl_edit_reader(KubectlEditState& state, std::shared_ptr<EditEventQueue> queue) {
  while (auto first = queue->pop(std::nullopt)) {
    // A set, so several events for one record lead to one announcement. With events at 0, 40 and
    // 90 ms the batch closes at about 190 ms, after 100 ms without another.
    std::set<std::string> ids;
    auto collect = [&ids](const fsnotify::Event& e) {
      for (const auto& p : e.paths) {
        if (auto id = record_id_of(p)) ids.insert(std::move(*id));
      }
    };
    collect(*first);
    while (auto next = queue->pop(reader_quiet_period)) collect(*next);
    for (const auto& id : ids) announce(state, id);
  }
}

// Checks everything before touching a file: the id is registered, the record is readable and names
// this terminal, and the path matches. A failure at any step leaves the record unreleased, so
// kubectl keeps waiting.
Result<void> save_or_cancel_edit_in_terminal(KubectlEditState& state, const EditRelease& release) {
  const std::string& id = release.terminal_id;
  if (!valid_edit_terminal_id(id)) return fail(QuelmarError::editor(std::string(no_registered_terminal)));
  {
    std::lock_guard g(state.active_lock);
    if (state.active_terminals.count(id) == 0) return fail(QuelmarError::editor(std::string(no_registered_terminal)));
  }
  if (auto dir = private_fs::ensure_private_dir(get_kubectl_edits_dir()); !dir) {
    return fail(QuelmarError::other("Untrusted edit directory: " + dir.error().message));
  }
  const auto record_path = get_kubectl_edit_tmp_path(id);
  auto text = private_fs::read_private_string(record_path);
  if (!text) return fail(QuelmarError::other("Failed to read tmp file: " + text.error().message));
  auto record = read_kubectl_edit_data(*text);
  if (!record) return fail(QuelmarError::other("Failed to parse tmp file: " + record.error().message()));
  if (record->terminal_id != id) return fail(QuelmarError::editor("Edit handoff terminal does not match"));
  auto path = effective_edit_path(*record);
  if (!path) return fail(path.error());
  // Ties the answer to the edit now pending. If the page still shows an earlier file while the
  // record names a new one, its text is not written into the new file.
  if (*path != release.edit_data_file_path) {
    log::warn(log_target, "kubectl edit save path does not match the recorded edit file; refusing");
    return fail(QuelmarError::editor("Edit file path does not match the pending kubectl edit"));
  }
  if (release.should_save_changes) {
    // In place: kubectl's file keeps its inode and mode.
    std::FILE* out = std::fopen(path->c_str(), "wb");
    if (out == nullptr) return fail(QuelmarError::other("Failed to write edit file: " + IoError::last().message));
    const auto& content = release.edit_data_file_content;
    const bool written = std::fwrite(content.data(), 1, content.size(), out) == content.size();
    // Taken before fclose, which may overwrite errno. Closing is checked as well because buffered
    // text may reach the disk only then.
    const std::string write_error = written ? std::string() : IoError::last().message;
    const bool closed = std::fclose(out) == 0;
    if (!written || !closed) {
      return fail(
          QuelmarError::other("Failed to write edit file: " + (written ? IoError::last().message : write_error)));
    }
  }
  // Must come after the file is written and closed: the waiting process exits soon after it sees
  // the flag, and kubectl then reads the file.
  record->ready_to_exit = true;
  if (auto stored = private_fs::write_private_atomic(record_path, write_kubectl_edit_data(*record)); !stored) {
    return fail(QuelmarError::other("Failed to write tmp file: " + stored.error().message));
  }
  {
    std::lock_guard g(state.paths_lock);
    // Lets the next edit of this terminal be announced even if its file has the same path.
    state.last_edit_paths.erase(id);
  }
  log::debug(log_target, "Kubectl edit completed");
  return {};
}

std::vector<dispatcher::CommandDesc> commands(KubectlEditState& state) {
  using namespace dispatcher;
  return {
      async_command("save_or_cancel_edit_in_terminal",
                    [&state](Invocation inv) -> boost::asio::awaitable<Answer> {
                      // Arguments are taken one at a time, and the first that is missing or of the
                      // wrong type ends the call with its error before any file is touched.
                      EditRelease release;
                      auto id = arg<std::string>(inv, "terminalId");
                      if (!id) co_return Answer::error(id.error());
                      release.terminal_id = std::move(*id);
                      auto path = arg<std::string>(inv, "editDataFilePath");
                      if (!path) co_return Answer::error(path.error());
                      release.edit_data_file_path = std::move(*path);
                      auto content = arg<std::string>(inv, "editDataFileContent");
                      if (!content) co_return Answer::error(content.error());
                      release.edit_data_file_content = std::move(*content);
                      auto save = arg<bool>(inv, "shouldSaveChanges");
                      if (!save) co_return Answer::error(save.error());
                      release.should_save_changes = *save;
                      // File work waits on the blocking pool; the call is named first (g++ 12 and
                      // temporaries beside a co_await).
                      auto run = [&state, release = std::move(release)] {
                        return save_or_cancel_edit_in_terminal(state, release);
                      };
                      // The task owns the release data by move but refers to the state, which must
                      // therefore outlive every running command.
                      auto done = co_await runtime::blocking(std::move(run));
                      co_return answer(done);
                    }),
  };
}

}  // namespace quelmar::editor
