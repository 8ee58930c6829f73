/// Terminal sessions: each terminal panel's program on its own pseudo-terminal, numbered from
/// 1, its output streamed to the page as pty-data-{id} events and its end as pty-exit-{id},
/// input passed in through an ordered queue that never blocks the caller, size changes, and
/// ending one or all sessions. The commands run on the main thread; every session has a
/// reader thread and a writer thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/dispatcher.hpp"
#include "app/error.hpp"
#include "pty/pty.hpp"
#include "terminals/pty_env.hpp"

namespace quelmar::pty {

inline constexpr std::string_view sessions_poisoned = "PTY sessions mutex poisoned";
inline constexpr std::string_view writer_poisoned = "PTY writer mutex poisoned";
inline constexpr std::string_view master_poisoned = "PTY master mutex poisoned";
inline constexpr std::string_view child_poisoned = "PTY session child mutex poisoned";
inline constexpr std::string_view invalid_pid = "Invalid PID";
inline constexpr std::size_t read_chunk = 4096;
/// While more than this waits for the page, a reader stops reading (the program then waits
/// on its own writes, as on a slow terminal) instead of queueing without bound.
inline constexpr std::size_t event_backlog_limit = 8 * 1024 * 1024;
inline constexpr auto event_backlog_pause = std::chrono::milliseconds{2};

/// The kubectl edit hand-off's view of terminal ids: a terminal that got KUBE_EDITOR is
/// registered with the edit watcher, and unregistered when its session ends.
class EditTerminals {
 public:
  virtual ~EditTerminals() = default;
  virtual void start_watcher(dispatcher::AppHandle& app, const std::string& terminal_id) = 0;
  virtual void unregister(const std::string& terminal_id) = 0;
};

/// Input to the master: written at once while the program reads, queued in order and
/// drained by the session's writer thread when it does not. A write failure of the thread is
/// answered to the next write.
class InputWriter {
 public:
  explicit InputWriter(UniqueFd master);
  ~InputWriter();
  InputWriter(const InputWriter&) = delete;
  InputWriter& operator=(const InputWriter&) = delete;

  /// Nothing, or the I/O error's text.
  Result<void> write(std::string_view bytes);
  /// Drops what is queued and stops the thread's wait.
  void close();
  [[nodiscard]] std::size_t queued_bytes() const;

 private:
  void run();

  UniqueFd m_fd;
  UniqueFd m_wake;
  mutable std::mutex m_lock;
  std::condition_variable m_ready;
  std::vector<std::string> m_queue;  // in arrival order; the first is the one being written
  std::size_t m_queued = 0;
  bool m_in_flight = false;
  bool m_closed = false;
  std::optional<std::string> m_failure;
  std::thread m_thread;
};

struct PtySession {
  /// While the page asks for a pause its reader reads nothing: the program then waits on its
  /// own writes, as on a paused terminal, instead of the page's widget dropping output it has
  /// no room for. Ending the session resumes it.
  std::mutex output_lock;
  std::condition_variable output_resumed;
  bool output_paused = false;
  void set_output_paused(bool paused);
  void wait_while_output_paused();

  std::optional<std::string> terminal_id;
  std::optional<std::uint32_t> pid;
  std::mutex master_lock;
  std::optional<Master> master;
  InputWriter writer;
  std::mutex child_lock;
  Child child;
  /// The child's pidfd is only polled outside `child_lock` (the wait for its end).
  PtySession(std::optional<std::string> id, Master m, UniqueFd write_fd, Child c);
};

/// The session map. Shared with the reader threads, which may outlive a command.
struct SessionTable {
  std::mutex lock;
  std::map<std::uint32_t, std::shared_ptr<PtySession>> sessions;
  std::atomic<std::uint32_t> next_id{1};
  /// Replaced by one that does nothing once the application's is going away.
  std::atomic<EditTerminals*> edit{nullptr};
  /// Readable once the application quits: the readers stop reading.
  UniqueFd quitting;
  /// Where the readers' events go; cleared once the application's handle is going away.
  std::mutex emit_lock;
  dispatcher::AppHandle* app = nullptr;
  bool detached = false;
  void emit(std::string_view event, std::string payload);
  /// A pty-data event: {"pid":id,"data":[bytes]}, the bytes as the page's transport carries them.
  void emit_data(std::string_view event, std::string_view fields_json, std::span<const unsigned char> bytes);
  /// Returns once the page's backlog is below the limit, or events are no longer sent.
  void wait_for_page();
  std::mutex readers_lock;
  std::condition_variable readers_done;
  std::size_t readers = 0;
};

class PtyState {
 public:
  explicit PtyState(EditTerminals& edit);
  /// Ends every session and waits a moment for their readers.
  ~PtyState();
  PtyState(const PtyState&) = delete;
  PtyState& operator=(const PtyState&) = delete;

  [[nodiscard]] const std::shared_ptr<SessionTable>& table() const { return m_table; }
  /// The resource directory (kvelm, tools/kubectl); app_dirs unless a test replaces it.
  std::function<std::optional<std::filesystem::path>()> resource_dir;
  /// The executable KUBE_EDITOR names; this program unless a test replaces it.
  std::function<std::string()> executable;

 private:
  std::shared_ptr<SessionTable> m_table;
};

/// An EditTerminals that does nothing (until the edit watcher is present).
EditTerminals& no_edit_terminals();

Result<std::uint32_t> pty_spawn(PtyState& state, dispatcher::AppHandle& app, const SpawnRequest& request);
Result<void> pty_write(PtyState& state, std::uint32_t pid, std::string_view data);
Result<void> pty_resize(PtyState& state, std::uint32_t pid, std::uint16_t cols, std::uint16_t rows);
Result<void> pty_kill(PtyState& state, std::uint32_t pid);
/// Pauses or resumes reading a session's output (see PtySession).
Result<void> pty_set_output_paused(PtyState& state, std::uint32_t pid, bool paused);

Result<std::shared_ptr<PtySession>> session_for(PtyState& state, std::uint32_t pid);
Result<void> end_session(PtySession& session, EditTerminals& edit);
std::size_t end_all_sessions(PtyState& state);
/// At exit: no event is sent from now on (the page and its handle go), every session ends
/// and its reader is waited for; a reader still running after that touches nothing of the
/// application's (its events and the edit hand-off go nowhere).
std::size_t end_all_sessions_at_exit(PtyState& state);
std::size_t busy_terminal_count(PtyState& state);

/// pty_spawn, pty_write, pty_resize, pty_kill.
std::vector<dispatcher::CommandDesc> commands(PtyState& state);

}  // namespace quelmar::pty
