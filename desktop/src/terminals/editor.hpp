/// The kubectl edit hand-off: the record `KubectlEditData` that a waiting editor process
/// writes and the application releases, the private per-user edits directory, the
/// terminal id rule and the path check, the application's watcher of that directory (which
/// hands a pending file to the page as `kubectl-edit-data`), the release command, and the
/// hand-off mode of the executable itself. The record functions are pure (any thread); the
/// watcher has its own reader thread; the hand-off mode is single-threaded and silent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/dispatcher.hpp"
#include "app/error.hpp"
#include "fsnotify/watcher.hpp"

namespace quelmar::editor {

struct KubectlEditData {
  std::string path;
  std::uint32_t pid = 0;
  bool ready_to_exit = false;
  std::string terminal_id;
  std::optional<std::string> wsl_distro;

  friend bool operator==(const KubectlEditData&, const KubectlEditData&) = default;
};

/// Compact JSON, keys path, pid, readyToExit, terminalId[, wslDistro]; wslDistro left out
/// when absent.
std::string write_kubectl_edit_data(const KubectlEditData& data);

/// One whole JSON text; fails with the JSON reader's message.
Result<KubectlEditData> read_kubectl_edit_data(std::string_view text);

inline constexpr std::string_view kubectl_edits_dir_prefix = "quelmar-kubectl-edits";

/// $TMPDIR (else /tmp) joined with "quelmar-kubectl-edits-<euid>". Creates nothing.
std::filesystem::path get_kubectl_edits_dir();

/// 1 to 128 bytes, each an ASCII letter, digit, "_" or "-".
bool valid_edit_terminal_id(std::string_view id);

/// The record file of a terminal: <edits dir>/<id>.json. Only for ids that passed the rule.
std::filesystem::path get_kubectl_edit_tmp_path(std::string_view terminal_id);

/// The WSL hand-off script of a terminal: <edits dir>/edit-helper-<id>.sh. Only for ids that
/// passed the rule.
std::filesystem::path get_kubectl_edit_helper_path(std::string_view terminal_id);

inline constexpr std::string_view log_target = "quelmar_ide_lib::editor";
inline constexpr std::string_view unsafe_path_message = "The kubectl edit handoff names an unsafe file path";

/// The file the application reads and writes for a record: `path` itself, or for a WSL
/// record its \\wsl.localhost\ form. Refuses ".." components, server-and-share paths and,
/// for WSL records, anything but an absolute Linux path.
Result<std::string> effective_edit_path(const KubectlEditData& data);

inline constexpr auto handoff_poll_interval = std::chrono::milliseconds{100};
inline constexpr auto handoff_time_limit = std::chrono::seconds{1800};
inline constexpr int handoff_max_failed_reads = 5;

struct HandoffTiming {
  std::chrono::milliseconds poll_interval = handoff_poll_interval;
  std::chrono::milliseconds time_limit = handoff_time_limit;
};

/// Runs the hand-off mode (the process's arguments) to its end and returns the exit code
/// (0 released, 1 failed).
int run_kubectl_edit_handoff(const std::vector<std::string>& args, HandoffTiming timing = {});

// ---------------------------------------------------------------------------------------
// The application's side: watcher, reader and release.

inline constexpr std::string_view edit_data_event = "kubectl-edit-data";
inline constexpr std::string_view watcher_failed_event = "kubectl-edit-watcher-failed";
inline constexpr std::string_view inotify_hint = "On Linux this often means fs.inotify.max_user_watches is exhausted.";
inline constexpr std::string_view no_registered_terminal = "No registered kubectl edit terminal";
inline constexpr std::string_view active_terminals_poisoned = "kubectl-edit active_terminals mutex poisoned";
inline constexpr std::string_view last_edit_paths_poisoned = "kubectl-edit last_edit_paths mutex poisoned";
/// The quiet time that closes one batch of notifications (one atomic write of a record).
inline constexpr auto reader_quiet_period = std::chrono::milliseconds{100};

/// File events between the watcher's handler and the reader thread, first in first out.
class EditEventQueue {
 public:
  void push(fsnotify::Event event);
  /// The next event; none once closed and drained, or when `limit` passed without one.
  std::optional<fsnotify::Event> pop(std::optional<std::chrono::milliseconds> limit);
  void close();

 private:
  std::mutex m_lock;
  std::condition_variable m_ready;
  std::deque<fsnotify::Event> m_events;
  bool m_closed = false;
};

/// The managed state of the hand-off. Each field has its own lock, never held inside
/// another. Destroying it stops the watcher and joins the reader.
class KubectlEditState {
 public:
  KubectlEditState() = default;
  ~KubectlEditState();
  KubectlEditState(const KubectlEditState&) = delete;
  KubectlEditState& operator=(const KubectlEditState&) = delete;

  std::mutex watcher_lock;
  std::unique_ptr<fsnotify::Watcher> watcher;

  std::mutex active_lock;
  std::set<std::string> active_terminals;

  std::mutex paths_lock;
  std::map<std::string, std::string> last_edit_paths;

  /// Where the reader's events go; cleared when the page's handle is going away.
  void emit(std::string_view event, std::string payload_json);
  void set_app(dispatcher::AppHandle* app);
  /// No event is sent from now on.
  void detach_app();
  /// At exit: no event from now on, the watcher stopped and the reader joined.
  void stop();

  /// For the set-up: the queue the reader takes from and the reader thread.
  std::shared_ptr<EditEventQueue> queue;
  std::thread reader;

 private:
  std::mutex m_app_lock;
  dispatcher::AppHandle* m_app = nullptr;
  bool m_detached = false;
};

/// Sets the watcher of the edits directory up unless it runs; a failure is reported as
/// `kubectl-edit-watcher-failed` (and logged), and the next call tries again.
void ensure_kubectl_edit_watcher(KubectlEditState& state, dispatcher::AppHandle& app);
/// The set-up, then the terminal id registered when it follows the rule.
void start_kubectl_edit_watcher(KubectlEditState& state, dispatcher::AppHandle& app, const std::string& terminal_id);
/// Forgets the terminal and deletes its record and WSL script (missing files are fine).
void unregister_kubectl_edit_terminal(KubectlEditState& state, const std::string& terminal_id);
/// The reader thread's body: batches of events to announcements, until the queue closes.
void run_kubectl_edit_reader(KubectlEditState& state, std::shared_ptr<EditEventQueue> queue);

struct EditRelease {
  std::string terminal_id;
  std::string edit_data_file_path;
  std::string edit_data_file_content;
  bool should_save_changes = false;
};
/// Writes the text (when saving) and marks the record released. Blocking.
Result<void> save_or_cancel_edit_in_terminal(KubectlEditState& state, const EditRelease& release);

/// save_or_cancel_edit_in_terminal
std::vector<dispatcher::CommandDesc> commands(KubectlEditState& state);

}  // namespace quelmar::editor
