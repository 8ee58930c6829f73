/*
 * Turns raw file notifications and requests from other threads into one ordered stream of work for
 * a single thread. Both enter the MessageChannel; WatcherThread::run takes them out one at a time,
 * and a file notification opens a batch in debounce, which decides what to announce once things
 * are quiet. Writers and the thread share two locked records: the self-write markers, which tell
 * own writes from outside ones, and the snapshot selection, which tells a terminal's switch from
 * the system's. A marker has to be set before the write it covers, or the notification could be
 * taken for an outside change. Shutdown closes the channel first and then joins the thread.
 */
#include "kubernetes/kubeconfig_watcher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <system_error>

#include "app/dispatcher.hpp"
#include "base/digest.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "fsnotify/watcher.hpp"
#include "json/nlohmann.hpp"
#include "kubernetes/kubernetes.hpp"
#include "log/log.hpp"

namespace quelmar::kubeconfig_watcher {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class SteadyWatcherClock final : public WatcherClock {
 public:
  time_point now() override { return Clock::now(); }
  MessageChannel::Status receive(MessageChannel& channel, std::optional<time_point> deadline,
                                 std::optional<WatcherMsg>& out) override {
    if (deadline) return channel.receive_until(*deadline, out);
    out = channel.receive();
    // Without a deadline the wait cannot time out, so an empty result means the channel is closed
    // and drained.
    return out ? MessageChannel::Status::message : MessageChannel::Status::closed;
  }
};

std::optional<std::string> read_file(const fs::path& path) {
  auto bytes = kubeconfig_snapshot::read_file_bytes(path.string());
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The comparison is strict: a marker 499 ms old is still young, one exactly 500 ms old is not. Age
// is measured by the map's own clock, the one that stamped the marker.
bool younger_than_window(SelfWriteMap& map, const SelfWrite& marker) {
  return map.clock->now() - marker.written_at < self_write_window;
}

// Works on bytes in memory, so a writer can record what it wrote without reading the file back.
// Bytes that are not UTF-8 never reach the parser.
std::optional<Selection> selection_of_text(std::string_view bytes) {
  if (!valid_utf8(bytes)) return std::nullopt;
  auto parsed = kube::parse_kubeconfig(bytes);
  if (!parsed) return std::nullopt;
  return selection_of(*parsed);
}

// Owns the file watches and the source's selection baseline. After construction its fields are
// used only from run() and what run() calls, so they need no lock; what is shared with other
// threads sits behind the shared pointers.
class WatcherThread {
 public:
  WatcherThread(dispatcher::AppHandle& app, std::shared_ptr<MessageChannel> channel, std::string source_path,
                fs::path snapshot_path, Selection source_selection, std::shared_ptr<SelfWriteMap> self_writes,
                std::shared_ptr<SharedSelection> selection, std::shared_ptr<WatcherClock> clock)
      : m_app(app),
        m_channel(std::move(channel)),
        m_source_path(std::move(source_path)),
        m_snapshot_path(std::move(snapshot_path)),
        m_source_selection(std::move(source_selection)),
        m_self_writes(std::move(self_writes)),
        m_selection(std::move(selection)),
        m_clock(std::move(clock)) {}

  void run() {
    auto created =
        fsnotify::Watcher::create([channel = m_channel](const tl::expected<fsnotify::Event, std::string>& r) {
          if (!r) return;
          // Only creations and modifications start work. A removal is not queued, so it announces
          // nothing by itself.
          if (r->kind != fsnotify::EventKind::create && r->kind != fsnotify::EventKind::modify) return;
          for (const auto& p : r->paths) (void)channel->send(msg::FileEvent{p});
        });
    if (!created) {
      log::warn(log_target, "Failed to create kubeconfig watcher");
      emit_text(watcher_failed_event,
                "Could not initialise file watcher. On Linux this often means fs.inotify.max_user_watches is "
                "exhausted. (" +
                    created.error() + ")");
      // With no receiver left, closing makes later sends return false instead of piling up in the
      // queue.
      m_channel->close();
      return;
    }
    m_watcher = std::move(*created);

    if (!m_watcher->watch(m_source_path)) log::warn(log_target, "Could not watch kubeconfig source");
    // The result is remembered because the watch can fail at this point; EnsureSnapshotWatched
    // tries again while it is false.
    m_snapshot_watched = watch_snapshot_dir();

    std::optional<WatcherMsg> message;
    // With no deadline the loop leaves only when the channel is closed. After close() the queued
    // messages are still handled first; after close_now() there are none.
    while (m_clock->receive(*m_channel, std::nullopt, message) == MessageChannel::Status::message) {
      std::visit([this](auto& m) { on_main(m); }, *message);
      message.reset();
    }
    m_watcher.reset();
  }

 private:
  enum class PathClass { source, snapshot, extra, unrelated };
  struct Flags {
    bool source = false;
    bool snapshot = false;
    bool extra = false;
  };

  void emit(std::string_view event) { m_app.emit(event, nullptr); }
  void emit_text(std::string_view event, const std::string& text) { m_app.emit(event, nlohmann::json(text)); }

  // Watches the folder and not the file, so the watch does not depend on the snapshot existing
  // yet. Other files in that folder are reported too and classify() sorts them out as unrelated.
  bool watch_snapshot_dir() {
    if (!m_snapshot_path.has_parent_path()) return false;
    return m_watcher->watch(m_snapshot_path.parent_path()).has_value();
  }

  // Paths are compared as written, without resolving links or relative parts. The order matters: a
  // path that is both the active source and an extra file counts as the source, which gets the
  // fuller handling.
  PathClass classify(const fs::path& p) const {
    if (p == fs::path(m_source_path)) return PathClass::source;
    if (p == m_snapshot_path) return PathClass::snapshot;
    if (m_extra_watches.count(p) > 0) return PathClass::extra;
    return PathClass::unrelated;
  }

  static void set_flag(Flags& flags, PathClass c) {
    switch (c) {
      case PathClass::source: flags.source = true; break;
      case PathClass::snapshot: flags.snapshot = true; break;
      case PathClass::extra: flags.extra = true; break;
      case PathClass::unrelated: break;
    }
  }

  // --- main loop

  void on_main(msg::FileEvent& m) { debounce(m.path); }
  void on_main(msg::ActivePathChanged& m) { switch_watched_source(m.path); }
  void on_main(msg::EnsureSnapshotWatched&) {
    if (!m_snapshot_watched) m_snapshot_watched = watch_snapshot_dir();
  }
  void on_main(msg::SetWatchedKubeconfigs& m) { reconcile_extra_watches(m.paths); }
  void on_main(msg::SourceWriteFailed&) { emit(write_failed_event); }

  // Collects everything that arrives until the channel has been quiet for debounce_quiet, then
  // acts once per kind of file. Other messages are served inside the loop so they do not wait for
  // the burst to end. `first` refers into the message held by run(), which stays untouched because
  // the loop receives into its own variable.
  void debounce(const fs::path& first) {
    Flags flags;
    set_flag(flags, classify(first));
    // Both ages are taken as the batch opens. A burst may last longer than the 500 ms window: with
    // a time-only marker 100 ms old at the start and a burst of 600 ms, a check at the end alone
    // would see 700 ms and call the own write foreign.
    const bool recent_source = is_recent_self_write(*m_self_writes, WatchedFile::source);
    const bool recent_snapshot = is_recent_self_write(*m_self_writes, WatchedFile::snapshot);
    bool ensure_requested = false;

    for (;;) {
      std::optional<WatcherMsg> next;
      // The deadline is computed anew for each message, so any message, even one for an unrelated
      // path, extends the quiet period. Notifications at 0, 80 and 160 ms form one batch that
      // closes at about 260 ms.
      const auto status = m_clock->receive(*m_channel, m_clock->now() + debounce_quiet, next);
      if (status != MessageChannel::Status::message) break;
      if (auto* fe = std::get_if<msg::FileEvent>(&*next)) {
        set_flag(flags, classify(fe->path));
      } else if (auto* ap = std::get_if<msg::ActivePathChanged>(&*next)) {
        switch_watched_source(ap->path);
        return;  // what was collected belonged to the old source
      } else if (std::holds_alternative<msg::EnsureSnapshotWatched>(*next)) {
        ensure_requested = true;
      } else if (auto* sw = std::get_if<msg::SetWatchedKubeconfigs>(&*next)) {
        reconcile_extra_watches(sw->paths);
      } else if (std::holds_alternative<msg::SourceWriteFailed>(*next)) {
        emit(write_failed_event);
      }
    }

    if (ensure_requested && !m_snapshot_watched) m_snapshot_watched = watch_snapshot_dir();
    // The snapshot goes before the source because handling it may rewrite the source and leave a
    // fresh content marker. If both files were flagged, the source check below then compares
    // against that new marker.
    if (flags.snapshot && !is_own_write(*m_self_writes, WatchedFile::snapshot, m_snapshot_path, recent_snapshot)) {
      handle_snapshot_event();
    }
    if (flags.source) {
      if (is_own_write(*m_self_writes, WatchedFile::source, m_source_path, recent_source)) {
        // An own write is not announced, but the baseline has to follow it, or the next outside
        // edit would be compared with a selection that is no longer in the file.
        if (auto parsed = kube::read_kubeconfig_file(m_source_path)) m_source_selection = selection_of(*parsed);
      } else {
        handle_source_event();
      }
    } else if (flags.extra) {
      log::debug(log_target, "Local kubeconfig changed (non-active) - re-running discovery");
      emit(changed_event);
    }
  }

  // Compares the source with the baseline and announces the most specific change first, then the
  // general one. Going from (dev, a) to (prod, b) sends the context event and the changed event,
  // but no separate namespace event, because a context move covers it.
  void handle_source_event() {
    auto parsed = kube::read_kubeconfig_file(m_source_path);
    if (!parsed) {
      // A file that is gone tells nothing; one that no longer reads is announced, so the page
      // learns at once that the session's file is broken (the selection baseline stays).
      std::error_code ec;
      if (!fs::exists(m_source_path, ec)) return;
      log::debug(log_target, "Kubeconfig file changed and no longer reads");
      emit(changed_event);
      return;
    }
    const Selection now = selection_of(*parsed);
    if (now.first != m_source_selection.first) {
      log::debug(log_target, "Kubeconfig context change detected");
      m_source_selection = now;
      emit(context_changed_event);
      emit(changed_event);
    } else if (now.second != m_source_selection.second) {
      log::debug(log_target, "Kubeconfig namespace change detected");
      m_source_selection.second = now.second;
      emit(namespace_changed_event);
      emit(changed_event);
    } else {
      log::debug(log_target, "Kubeconfig file changed (no context/namespace move)");
      emit(changed_event);
    }
  }

  void emit_moves(bool context_moved, bool namespace_moved) {
    if (context_moved) {
      emit(context_changed_event);
      emit(changed_event);
    } else if (namespace_moved) {
      emit(namespace_changed_event);
      emit(changed_event);
    }
  }

  // Carries a foreign edit of the snapshot into the source. The source is marked before the write
  // and the marker settled afterwards in one of three ways: restored when nothing was written,
  // restored on failure, or replaced by the digest of what was written.
  void handle_snapshot_event() {
    if (m_source_path.empty()) return;
    const auto saved = take_self_write(*m_self_writes, WatchedFile::source);
    // A time-only marker covers the source while it is being written, when the final digest is not
    // known yet. The marker it replaces was taken out first so that it can be put back.
    set_self_write(*m_self_writes, WatchedFile::source, std::nullopt);
    std::optional<kubeconfig_snapshot::SelectionFields> previous;
    {
      // The baseline fields are copied now, since note_terminal_selection() later overwrites them
      // with the snapshot's current ones. The lock is released before any file work.
      std::lock_guard g(m_selection->lock);
      previous = m_selection->record.fields;
    }

    auto mirrored = kubeconfig_snapshot::mirror_user_fields_to_source(m_snapshot_path, m_source_path, previous);
    // Success without a digest means the source needed no write, so the old marker returns. The
    // snapshot's selection may still have moved and is noted and announced.
    if (mirrored && !*mirrored) {
      restore_self_write(*m_self_writes, saved);
      const auto [context_moved, namespace_moved] = note_terminal_selection(*m_selection, m_snapshot_path);
      emit_moves(context_moved, namespace_moved);
      return;
    }

    (void)m_watcher->unwatch(m_source_path);
    // The watch is set up again on both success and failure, because a watch tied to the earlier
    // file would miss later changes if the write replaced that file.
    if (!m_watcher->watch(m_source_path)) log::warn(log_target, "Could not rewatch kubeconfig source after mirroring");

    if (!mirrored) {
      restore_self_write(*m_self_writes, saved);
      log::warn(log_target, "Failed to mirror snapshot back to source");
      // When reading failed, the selection record is left as it was, so the next snapshot
      // notification is still compared with the last known state.
      if (mirrored.error().kind == kubeconfig_snapshot::MirrorError::Kind::read) return;
      const auto [context_moved, namespace_moved] = note_terminal_selection(*m_selection, m_snapshot_path);
      emit_moves(context_moved, namespace_moved);
      emit(write_failed_event);
      return;
    }

    // From here the source is recognised by content, however late its notification arrives.
    set_self_write(*m_self_writes, WatchedFile::source, **mirrored);
    const Selection now = selection_of_file(m_source_path);
    bool source_context_moved = false;
    bool source_namespace_moved = false;
    if (now.first != m_source_selection.first) {
      log::debug(log_target, "Snapshot mirrored: current-context changed");
      m_source_selection = now;
      source_context_moved = true;
    } else if (now.second != m_source_selection.second) {
      log::debug(log_target, "Snapshot mirrored: namespace changed");
      m_source_selection.second = now.second;
      source_namespace_moved = true;
    }
    // The snapshot's moves are joined with the source's, so a terminal switch from dev to prod
    // that shows in both files sends one context event and not two. The changed event goes out
    // even without a move, since the source's content is new.
    const auto [context_moved, namespace_moved] = note_terminal_selection(*m_selection, m_snapshot_path);
    if (source_context_moved || context_moved) {
      emit(context_changed_event);
      emit(changed_event);
    } else if (source_namespace_moved || namespace_moved) {
      emit(namespace_changed_event);
      emit(changed_event);
    } else {
      emit(changed_event);
    }
  }

  void switch_watched_source(const std::string& path) {
    if (path == m_source_path) return;
    // An old source that is also in the extra list keeps its watch, as it goes on being followed
    // as an extra file.
    if (m_extra_watches.count(fs::path(m_source_path)) == 0) (void)m_watcher->unwatch(m_source_path);
    m_source_path = path;
    if (!m_watcher->watch(m_source_path)) log::warn(log_target, "Could not watch kubeconfig source");
    // The baseline is taken from the new file, so its first change is measured against its own
    // earlier selection and not the old source's.
    m_source_selection = selection_of_file(m_source_path);
  }

  // Applies only the difference between the old and new lists: from {A, B} to {B, C} it drops A
  // and adds C, leaving B's watch alone. Blank entries are skipped and the set removes duplicates.
  void reconcile_extra_watches(const std::vector<std::string>& paths) {
    std::set<fs::path> fresh;
    for (const auto& p : paths) {
      const auto t = trim_unicode_whitespace(p);
      if (!t.empty()) fresh.emplace(std::string(t));
    }
    // The active source and the snapshot have watches managed elsewhere, so being added to or
    // dropped from the list must not touch them.
    auto is_fixed = [this](const fs::path& p) { return p == fs::path(m_source_path) || p == m_snapshot_path; };
    for (const auto& p : m_extra_watches) {
      if (fresh.count(p) == 0 && !is_fixed(p)) (void)m_watcher->unwatch(p);
    }
    for (const auto& p : fresh) {
      if (m_extra_watches.count(p) == 0 && !is_fixed(p)) (void)m_watcher->watch(p);
    }
    // The whole list is stored, the fixed paths included. That is how switch_watched_source()
    // knows that an outgoing source is still wanted as an extra file.
    m_extra_watches = std::move(fresh);
  }

  dispatcher::AppHandle& m_app;
  std::shared_ptr<MessageChannel> m_channel;
  std::string m_source_path;
  fs::path m_snapshot_path;
  // The selection last seen in the source; context and namespace moves are judged against it.
  Selection m_source_selection;
  std::shared_ptr<SelfWriteMap> m_self_writes;
  std::shared_ptr<SharedSelection> m_selection;
  std::shared_ptr<WatcherClock> m_clock;
  std::unique_ptr<fsnotify::Watcher> m_watcher;
  std::set<fs::path> m_extra_watches;
  bool m_snapshot_watched = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------

bool MessageChannel::send(WatcherMsg message) {
  {
    std::lock_guard g(m_lock);
    // Checked under the same lock that close_now() clears the queue with, so nothing can slip in
    // behind the clearing.
    if (m_closed) return false;
    m_queue.push_back(std::move(message));
  }
  m_ready.notify_one();
  return true;
}

void MessageChannel::close_now() {
  {
    std::lock_guard g(m_lock);
    m_closed = true;
    m_queue.clear();
  }
  m_ready.notify_all();
}

std::optional<WatcherMsg> MessageChannel::receive() {
  std::unique_lock g(m_lock);
  m_ready.wait(g, [this] { return !m_queue.empty() || m_closed; });
  // The wait ends on a message or on closing, so an empty queue here can only mean closed.
  // Messages queued before close() are still handed out.
  if (m_queue.empty()) return std::nullopt;
  auto out = std::move(m_queue.front());
  m_queue.pop_front();
  return out;
}

MessageChannel::Status MessageChannel::receive_until(Clock::time_point deadline, std::optional<WatcherMsg>& out) {
  std::unique_lock g(m_lock);
  // The condition is tested before the time, so a queued message is returned even when the
  // deadline has already passed.
  if (!m_ready.wait_until(g, deadline, [this] { return !m_queue.empty() || m_closed; })) return Status::timed_out;
  if (m_queue.empty()) return Status::closed;
  out = std::move(m_queue.front());
  m_queue.pop_front();
  return Status::message;
}

MessageChannel::Status MessageChannel::receive_when(const std::function<bool()>& expired,
                                                    std::optional<WatcherMsg>& out) {
  std::unique_lock g(m_lock);
  bool timed_out = false;
  // `expired` is reached only when the queue is empty and the channel open, so a waiting message
  // wins over a timeout. It runs with the lock held and must not call back into this channel.
  m_ready.wait(g, [&] { return !m_queue.empty() || m_closed || (timed_out = expired()); });
  if (!m_queue.empty()) {
    out = std::move(m_queue.front());
    m_queue.pop_front();
    return Status::message;
  }
  return timed_out ? Status::timed_out : Status::closed;
}

// Taking and releasing the lock first means a receiver is either already waiting or has yet to ask
// `expired`. Without it the notification could fall between its check and its wait and be lost.
void MessageChannel::wake() {
  { std::lock_guard g(m_lock); }
  m_ready.notify_all();
}

void MessageChannel::close() {
  {
    std::lock_guard g(m_lock);
    m_closed = true;
  }
  m_ready.notify_all();
}

// ---------------------------------------------------------------------------------------

std::shared_ptr<WatcherClock> steady_watcher_clock() {
  static const auto clock = std::make_shared<SteadyWatcherClock>();
  return clock;
}

std::uint64_t content_digest(std::string_view bytes) {
  return digest::siphash13(bytes);
}

void set_self_write(SelfWriteMap& map, WatchedFile file, std::optional<std::uint64_t> digest) {
  std::lock_guard g(map.lock);
  map.markers[file] = SelfWrite{digest, map.clock->now()};
}

std::optional<SelfWrite> take_self_write(SelfWriteMap& map, WatchedFile file) {
  std::lock_guard g(map.lock);
  auto it = map.markers.find(file);
  if (it == map.markers.end()) return std::nullopt;
  auto out = it->second;
  map.markers.erase(it);
  return out;
}

// The saved marker keeps its original time, so putting it back does not make it young again.
void restore_self_write(SelfWriteMap& map, const std::optional<SelfWrite>& saved) {
  std::lock_guard g(map.lock);
  if (saved) {
    map.markers[WatchedFile::source] = *saved;
  } else {
    map.markers.erase(WatchedFile::source);
  }
}

bool is_recent_self_write(SelfWriteMap& map, WatchedFile file) {
  std::lock_guard g(map.lock);
  auto it = map.markers.find(file);
  return it != map.markers.end() && younger_than_window(map, it->second);
}

// A time-only marker decides by age, a content marker by comparing the file's present bytes with
// the digest, however old it is. With no marker the change is foreign. The file is read outside
// the lock so that writers setting markers are not held up.
bool is_own_write(SelfWriteMap& map, WatchedFile file, const fs::path& path, bool recent) {
  std::optional<SelfWrite> marker;
  {
    std::lock_guard g(map.lock);
    if (auto it = map.markers.find(file); it != map.markers.end()) marker = it->second;
  }
  if (!marker) return false;
  if (!marker->digest) return recent || younger_than_window(map, *marker);
  if (auto bytes = read_file(path); bytes && content_digest(*bytes) == *marker->digest) return true;
  std::lock_guard g(map.lock);
  // The marker no longer describes the file and is dropped, but only if it is still the one that
  // was compared; another thread may have set a newer one during the read.
  if (auto it = map.markers.find(file); it != map.markers.end() && it->second.digest == marker->digest) {
    map.markers.erase(it);
  }
  return false;
}

// A current context with no matching entry keeps its name and has no namespace: "dev" without an
// entry gives (dev, none).
Selection selection_of(const std::optional<kube::Kubeconfig>& config) {
  if (!config || !config->current_context) return {std::nullopt, std::nullopt};
  const auto& name = *config->current_context;
  std::optional<std::string> ns;
  if (const auto* ctx = config->find_context(name); ctx != nullptr && ctx->context) ns = ctx->context->namespace_;
  return {name, ns};
}

Selection selection_of_file(const std::string& path) {
  auto parsed = kube::read_kubeconfig_file(path);
  if (!parsed) return {std::nullopt, std::nullopt};
  return selection_of(*parsed);
}

// The files are read before the lock is taken. With (dev, a) on record, (prod, a) returns {true,
// false} and stores prod as the terminal's choice, while (dev, b) returns {false, true} and leaves
// that choice alone.
std::pair<bool, bool> note_terminal_selection(SharedSelection& selection, const fs::path& snapshot_path) {
  const Selection pair = selection_of_file(snapshot_path.string());
  std::optional<kubeconfig_snapshot::SelectionFields> fields;
  if (auto text = read_file(snapshot_path); text && valid_utf8(*text)) {
    fields = kubeconfig_snapshot::SelectionFields::from_yaml(*text);
  }
  std::lock_guard g(selection.lock);
  auto& record = selection.record;
  record.fields = std::move(fields);
  const auto previous = std::exchange(record.last_selection, pair);
  // On a first look there is nothing to compare with, so both parts count as moved.
  if (!previous) {
    record.terminal_context = pair.first;
    return {true, true};
  }
  const bool namespace_moved = pair.second != previous->second;
  if (pair.first != previous->first) {
    record.terminal_context = pair.first;
    return {true, namespace_moved};
  }
  return {false, namespace_moved};
}

// ---------------------------------------------------------------------------------------

KubeconfigWatcherState::KubeconfigWatcherState(std::shared_ptr<SelfWriteMap> self_writes,
                                               std::shared_ptr<SharedSelection> selection,
                                               std::shared_ptr<MessageChannel> sender)
    : m_self_writes(std::move(self_writes)), m_selection(std::move(selection)), m_sender(std::move(sender)) {}

KubeconfigWatcherState::~KubeconfigWatcherState() {
  stop();
}

// Closing comes before joining, since the thread may be blocked waiting for a message. A handler
// already running is waited for, so this must not be called from the watcher thread itself. After
// the first join the thread is no longer joinable, which makes a repeated call harmless.
void KubeconfigWatcherState::stop() {
  {
    std::lock_guard g(m_sender_lock);
    m_sender->close_now();
  }
  if (m_thread.joinable()) m_thread.join();
}

void KubeconfigWatcherState::clear_self_write(WatchedFile file) {
  std::lock_guard g(m_self_writes->lock);
  m_self_writes->markers.erase(file);
}

// Recording the snapshot's selection here keeps a switch made by the system from later looking
// like a terminal's.
void KubeconfigWatcherState::note_self_write_content(WatchedFile file, std::string_view bytes) {
  set_self_write(*m_self_writes, file, content_digest(bytes));
  if (file == WatchedFile::source) return;
  const std::optional<Selection> pair = selection_of_text(bytes);
  std::optional<kubeconfig_snapshot::SelectionFields> fields;
  if (valid_utf8(bytes)) fields = kubeconfig_snapshot::SelectionFields::from_yaml(bytes);
  std::lock_guard g(m_selection->lock);
  // Bytes that do not parse are stored as (none, none) and not as an absent value, so the next
  // look is a comparison and not a first look.
  m_selection->record.last_selection = pair.value_or(Selection{});
  m_selection->record.fields = std::move(fields);
}

// Covers notifications that arrive while the write is under way; after_snapshot_write() replaces
// this time-only marker with one made from the content.
void KubeconfigWatcherState::before_snapshot_write() {
  set_self_write(*m_self_writes, WatchedFile::snapshot, std::nullopt);
}

// The watch is requested after the write because the snapshot's folder may not have been there
// when the thread started.
void KubeconfigWatcherState::after_snapshot_write(std::string_view bytes) {
  note_self_write_content(WatchedFile::snapshot, bytes);
  ensure_snapshot_watched();
}

// Reading and clearing happen under one lock, so each choice is handed out once.
std::optional<std::string> KubeconfigWatcherState::take_terminal_context() {
  std::lock_guard g(m_selection->lock);
  return std::exchange(m_selection->record.terminal_context, std::nullopt);
}

void KubeconfigWatcherState::clear_terminal_context() {
  std::lock_guard g(m_selection->lock);
  m_selection->record.terminal_context.reset();
}

void KubeconfigWatcherState::send(WatcherMsg message) {
  std::lock_guard g(m_sender_lock);
  (void)m_sender->send(std::move(message));
}

void KubeconfigWatcherState::notify_active_path_changed(std::string path) {
  send(msg::ActivePathChanged{std::move(path)});
}
void KubeconfigWatcherState::ensure_snapshot_watched() {
  send(msg::EnsureSnapshotWatched{});
}
void KubeconfigWatcherState::set_watched_kubeconfigs(std::vector<std::string> paths) {
  send(msg::SetWatchedKubeconfigs{std::move(paths)});
}
void KubeconfigWatcherState::notify_source_write_failed() {
  send(msg::SourceWriteFailed{});
}

Result<std::unique_ptr<KubeconfigWatcherState>> start_kubeconfig_watcher(dispatcher::AppHandle& app) {
  auto snapshot = kubeconfig_snapshot::snapshot_kubeconfig_path();
  if (!snapshot) return fail(snapshot.error());
  return start_kubeconfig_watcher_on(app, kubernetes::default_kubeconfig().path, std::move(*snapshot));
}

// The channel, markers and selection record are shared between the returned state and the thread,
// so neither depends on the other's lifetime for them.
Result<std::unique_ptr<KubeconfigWatcherState>> start_kubeconfig_watcher_on(dispatcher::AppHandle& app,
                                                                            std::string source_path,
                                                                            std::filesystem::path snapshot_path,
                                                                            std::shared_ptr<WatcherClock> clock) {
  auto channel = std::make_shared<MessageChannel>();
  // The baseline is read before the thread starts and before the path is moved into it.
  Selection initial = selection_of_file(source_path);
  auto self_writes = std::make_shared<SelfWriteMap>();
  // Markers and thread have to use the same clock, or the age of a marker would be meaningless.
  self_writes->clock = clock;
  auto selection = std::make_shared<SharedSelection>();
  auto state = std::make_unique<KubeconfigWatcherState>(self_writes, selection, channel);
  try {
    state->adopt_thread(
        std::thread([thread = std::make_shared<WatcherThread>(app, channel, std::move(source_path),
                                                              std::move(snapshot_path), std::move(initial), self_writes,
                                                              selection, std::move(clock))] { thread->run(); }));
  } catch (const std::system_error& e) {
    // Returning here destroys the state, whose destructor closes the channel and has no thread to
    // join.
    return fail(QuelmarError::other(std::string("Failed to start the kubeconfig watcher thread: ") + e.what()));
  }
  return state;
}

}  // namespace quelmar::kubeconfig_watcher
