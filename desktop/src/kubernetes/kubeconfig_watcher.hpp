/// The kubeconfig watcher: one thread that watches the active source kubeconfig, the
/// snapshot's folder and the other local kubeconfig files, waits for a burst of
/// notifications to go quiet, skips the system's own writes (self-write markers), announces
/// outside changes to the page and carries terminal edits of the snapshot back into the
/// source. KubeconfigWatcherState is the handle the rest of the system uses (markers, the
/// snapshot selection record, messages); its methods are called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "app/dispatcher.hpp"
#include "app/error.hpp"
#include "kube/kubeconfig.hpp"
#include "kubernetes/kubeconfig_snapshot.hpp"

namespace quelmar::kubeconfig_watcher {

inline constexpr std::string_view log_target = "quelmar_ide_lib::kubeconfig_watcher";
/// How long a time-only marker counts as the system's own write.
inline constexpr auto self_write_window = std::chrono::milliseconds{500};
/// Quiet period that closes a burst of notifications.
inline constexpr auto debounce_quiet = std::chrono::milliseconds{100};

inline constexpr std::string_view changed_event = "kubeconfig-changed";
inline constexpr std::string_view context_changed_event = "kubeconfig-context-changed";
inline constexpr std::string_view namespace_changed_event = "kubeconfig-namespace-changed";
inline constexpr std::string_view write_failed_event = "kubeconfig-write-failed";
inline constexpr std::string_view watcher_failed_event = "kubeconfig-watcher-failed";

enum class WatchedFile { source, snapshot };

/// (current-context, namespace of that context).
using Selection = std::pair<std::optional<std::string>, std::optional<std::string>>;

struct SnapshotSelection {
  /// The context a terminal switched to in the snapshot, not yet taken by the session.
  std::optional<std::string> terminal_context;
  std::optional<Selection> last_selection;
  /// The baseline against which edits made by others are told apart.
  std::optional<kubeconfig_snapshot::SelectionFields> fields;
};

struct SharedSelection {
  std::mutex lock;
  SnapshotSelection record;
};

namespace msg {
struct FileEvent {
  std::filesystem::path path;
};
struct ActivePathChanged {
  std::string path;
};
struct EnsureSnapshotWatched {};
struct SetWatchedKubeconfigs {
  std::vector<std::string> paths;
};
struct SourceWriteFailed {};
}  // namespace msg

using WatcherMsg = std::variant<msg::FileEvent, msg::ActivePathChanged, msg::EnsureSnapshotWatched,
                                msg::SetWatchedKubeconfigs, msg::SourceWriteFailed>;

/// Unbounded, many senders, one receiver. Closing it ends the watcher thread once the
/// messages already queued have been handled; later sends are dropped.
class MessageChannel {
 public:
  /// False when the channel is closed (the message is dropped).
  bool send(WatcherMsg message);
  /// The next message; none once the channel is closed and empty.
  std::optional<WatcherMsg> receive();
  enum class Status { message, timed_out, closed };
  /// Waits until `deadline` at most.
  Status receive_until(std::chrono::steady_clock::time_point deadline, std::optional<WatcherMsg>& out);
  /// Waits until a message comes, the channel closes or `expired` says so; `expired` is asked
  /// under the channel's lock whenever the queue is empty, and again after each wake().
  Status receive_when(const std::function<bool()>& expired, std::optional<WatcherMsg>& out);
  /// Has a waiting receive_when ask its `expired` again.
  void wake();
  void close();
  /// Closes it and drops what is queued: the receiver ends after the message in its hands.
  void close_now();

 private:
  std::mutex m_lock;
  std::condition_variable m_ready;
  std::deque<WatcherMsg> m_queue;
  bool m_closed = false;
};

/// What the watcher measures its quiet period and its own-write window by, and how it waits
/// for its next message. Outside tests the steady clock.
class WatcherClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~WatcherClock() = default;
  [[nodiscard]] virtual time_point now() = 0;
  /// The channel's next message, waiting for it until `deadline` at most (none: as long as it
  /// takes).
  virtual MessageChannel::Status receive(MessageChannel& channel, std::optional<time_point> deadline,
                                         std::optional<WatcherMsg>& out) = 0;
};

/// The steady clock, shared.
std::shared_ptr<WatcherClock> steady_watcher_clock();

struct SelfWrite {
  /// Content digest of the bytes written; none for a time-only marker.
  std::optional<std::uint64_t> digest;
  std::chrono::steady_clock::time_point written_at;
};

/// One marker per file, shared by the state and the thread.
struct SelfWriteMap {
  std::mutex lock;
  std::unordered_map<WatchedFile, SelfWrite> markers;
  /// What the markers' ages are measured by.
  std::shared_ptr<WatcherClock> clock = steady_watcher_clock();
};

// ---------------------------------------------------------------------------------------
// Markers and selection

/// SipHash-1-3 with both keys zero, over the bytes as they are.
std::uint64_t content_digest(std::string_view bytes);

void set_self_write(SelfWriteMap& map, WatchedFile file, std::optional<std::uint64_t> digest);
/// Removes and returns the file's marker.
std::optional<SelfWrite> take_self_write(SelfWriteMap& map, WatchedFile file);
/// Puts a saved source marker back, or removes the source marker when none was saved.
void restore_self_write(SelfWriteMap& map, const std::optional<SelfWrite>& saved);
/// The file has a marker of either kind younger than 500 ms.
bool is_recent_self_write(SelfWriteMap& map, WatchedFile file);
/// Whether a change of the file at `path` counts as the system's own write; `recent` tells
/// whether a marker was younger than 500 ms when the batch of notifications opened.
bool is_own_write(SelfWriteMap& map, WatchedFile file, const std::filesystem::path& path, bool recent);

Selection selection_of(const std::optional<kube::Kubeconfig>& config);
/// selection_of the file as the kubeconfig reader parses it; (none, none) when it cannot.
Selection selection_of_file(const std::string& path);

/// Reads the snapshot's selection and fields into the record and tells whether the
/// context or the namespace moved since the last look; remembers a moved context as the
/// terminal's choice.
std::pair<bool, bool> note_terminal_selection(SharedSelection& selection, const std::filesystem::path& snapshot_path);

// ---------------------------------------------------------------------------------------

class KubeconfigWatcherState final : public kubeconfig_snapshot::SnapshotWriteObserver {
 public:
  KubeconfigWatcherState(std::shared_ptr<SelfWriteMap> self_writes, std::shared_ptr<SharedSelection> selection,
                         std::shared_ptr<MessageChannel> sender);
  /// Stops the thread: see stop().
  ~KubeconfigWatcherState();
  KubeconfigWatcherState(const KubeconfigWatcherState&) = delete;
  KubeconfigWatcherState& operator=(const KubeconfigWatcherState&) = delete;

  [[nodiscard]] SelfWriteMap& self_writes() const noexcept { return *m_self_writes; }
  [[nodiscard]] SharedSelection& selection() const noexcept { return *m_selection; }

  void clear_self_write(WatchedFile file);
  /// A content marker from the exact bytes written; for the snapshot also the selection
  /// record's last selection and fields.
  void note_self_write_content(WatchedFile file, std::string_view bytes);

  void before_snapshot_write() override;
  void after_snapshot_write(std::string_view bytes) override;

  std::optional<std::string> take_terminal_context();
  void clear_terminal_context();

  void notify_active_path_changed(std::string path);
  void ensure_snapshot_watched();
  void set_watched_kubeconfigs(std::vector<std::string> paths);
  void notify_source_write_failed();

  /// The thread this state stands for (set once by the start).
  void adopt_thread(std::thread thread) { m_thread = std::move(thread); }
  /// At exit: drops the messages not yet handled, closes the channel and waits for the
  /// thread, which then neither reads, writes nor announces anything. Later calls and
  /// messages do nothing.
  void stop();

 private:
  void send(WatcherMsg message);

  std::shared_ptr<SelfWriteMap> m_self_writes;
  std::shared_ptr<SharedSelection> m_selection;
  std::mutex m_sender_lock;
  std::shared_ptr<MessageChannel> m_sender;
  std::thread m_thread;
};

/// Where the command tables find the watcher once the start-up hook has started it.
using WatcherSlot = dispatcher::LateState<KubeconfigWatcherState>;

/// Starts the thread on the default kubeconfig path and the snapshot; the caller registers
/// the state. Fails when the snapshot path cannot be had or the thread cannot start. `app`
/// must outlive the state.
Result<std::unique_ptr<KubeconfigWatcherState>> start_kubeconfig_watcher(dispatcher::AppHandle& app);

/// The same with the two paths given, and the clock the thread and its markers go by.
Result<std::unique_ptr<KubeconfigWatcherState>> start_kubeconfig_watcher_on(
    dispatcher::AppHandle& app, std::string source_path, std::filesystem::path snapshot_path,
    std::shared_ptr<WatcherClock> clock = steady_watcher_clock());

}  // namespace quelmar::kubeconfig_watcher
