#include "kubernetes/kubeconfig_watcher.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "kubernetes/kubernetes.hpp"
#include "kubernetes/session_changes.hpp"
#include "testing/recording_app.hpp"

namespace quelmar::kubeconfig_watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_file;
using test_support::RecordingApp;
using test_support::TempDir;
using test_support::write_file;
using Names = std::vector<std::string>;

const Names context_moved{"kubeconfig-context-changed", "kubeconfig-changed"};
const Names namespace_moved{"kubeconfig-namespace-changed", "kubeconfig-changed"};
const Names changed{"kubeconfig-changed"};

std::string kubeconfig(const std::string& current, const std::string& ns_a = "", const std::string& extra = "") {
  std::string out =
      "apiVersion: v1\n"
      "clusters:\n"
      "- name: c\n"
      "  cluster:\n"
      "    server: https://127.0.0.1:6443\n"
      "contexts:\n"
      "- name: a\n"
      "  context:\n"
      "    cluster: c\n"
      "    user: u\n";
  if (!ns_a.empty()) out += "    namespace: " + ns_a + "\n";
  out +=
      "- name: b\n"
      "  context:\n"
      "    cluster: c\n"
      "    user: u\n" +
      extra + "current-context: " + current + "\nusers:\n- name: u\n  user:\n    token: t\n";
  return out;
}

// Replaces a file the way editors and our own writers do: a new file renamed over it.
void replace_file(const fs::path& path, const std::string& bytes) {
  const auto temp = path.parent_path() / (".tmp-" + path.filename().string());
  write_file(temp, bytes);
  fs::rename(temp, path);
}

TEST(ContentDigest, IsSipHash13WithZeroKeys) {
  EXPECT_EQ(content_digest(""), 0xd1fba762150c532cULL);
  EXPECT_EQ(content_digest("apiVersion: v1\n"), 0x92f79eceb7075491ULL);
  std::string bytes;
  for (int i = 0; i < 64; ++i) bytes.push_back(static_cast<char>(i));
  EXPECT_EQ(content_digest(bytes), 0x75e05fd5bbc870c6ULL);
}

TEST(SelfWriteMarkers, TimeAndContentMarkers) {
  TempDir dir;
  const auto file = dir / "config";
  write_file(file, "a\n");
  SelfWriteMap map;
  // a time-only marker 600 ms old counts only when the batch opened while it was young
  map.markers[WatchedFile::source] = SelfWrite{std::nullopt, std::chrono::steady_clock::now() - 600ms};
  EXPECT_FALSE(is_recent_self_write(map, WatchedFile::source));
  EXPECT_TRUE(is_own_write(map, WatchedFile::source, file, true));
  EXPECT_FALSE(is_own_write(map, WatchedFile::source, file, false));
  set_self_write(map, WatchedFile::source, std::nullopt);
  EXPECT_TRUE(is_recent_self_write(map, WatchedFile::source));
  EXPECT_TRUE(is_own_write(map, WatchedFile::source, file, false));

  // content marker: the same bytes written again by anyone still count as ours
  set_self_write(map, WatchedFile::snapshot, content_digest("a\n"));
  write_file(file, "a\n");
  EXPECT_TRUE(is_own_write(map, WatchedFile::snapshot, file, false));
  EXPECT_TRUE(is_own_write(map, WatchedFile::snapshot, file, false));
  write_file(file, "b\n");
  EXPECT_FALSE(is_own_write(map, WatchedFile::snapshot, file, false));
  write_file(file, "a\n");
  EXPECT_FALSE(is_own_write(map, WatchedFile::snapshot, file, false)) << "the marker should be gone";

  set_self_write(map, WatchedFile::snapshot, content_digest("a\n"));
  fs::remove(file);
  EXPECT_FALSE(is_own_write(map, WatchedFile::snapshot, file, false));
  EXPECT_EQ(map.markers.count(WatchedFile::snapshot), 0u);

  // saving and restoring the source marker around a write
  set_self_write(map, WatchedFile::source, 42);
  auto saved = take_self_write(map, WatchedFile::source);
  ASSERT_TRUE(saved);
  EXPECT_EQ(map.markers.count(WatchedFile::source), 0u);
  restore_self_write(map, saved);
  EXPECT_EQ(map.markers.at(WatchedFile::source).digest, 42u);
  restore_self_write(map, std::nullopt);
  EXPECT_EQ(map.markers.count(WatchedFile::source), 0u);
}

TEST(SelectionRecord, NotesTakesAndClears) {
  KubeconfigWatcherState state(std::make_shared<SelfWriteMap>(), std::make_shared<SharedSelection>(),
                               std::make_shared<MessageChannel>());
  state.note_self_write_content(WatchedFile::source, kubeconfig("a"));
  {
    std::lock_guard g(state.selection().lock);
    EXPECT_FALSE(state.selection().record.last_selection);
  }
  state.note_self_write_content(WatchedFile::snapshot, "\xff\xfe not text");
  {
    std::lock_guard g(state.selection().lock);
    EXPECT_EQ(state.selection().record.last_selection, Selection{});
    EXPECT_FALSE(state.selection().record.fields);
  }
  EXPECT_TRUE(state.self_writes().markers.at(WatchedFile::snapshot).digest);

  // duplicate names: the selection takes the first entry
  auto dup = kube::parse_kubeconfig(
      "contexts:\n- name: a\n  context: {namespace: one}\n- name: a\n  context: {namespace: two}\ncurrent-context: "
      "a\n");
  ASSERT_TRUE(dup) << dup.error().message;
  EXPECT_EQ(selection_of(*dup), (Selection{"a", "one"}));
  auto unknown = kube::parse_kubeconfig("current-context: ghost\n");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(selection_of(*unknown), (Selection{"ghost", std::nullopt}));
  EXPECT_EQ(selection_of(std::nullopt), Selection{});

  {
    std::lock_guard g(state.selection().lock);
    state.selection().record.terminal_context = "b";
  }
  EXPECT_EQ(state.take_terminal_context(), "b");
  EXPECT_EQ(state.take_terminal_context(), std::nullopt);
}

TEST(SelectionRecord, TerminalSelectionFlags) {
  TempDir dir;
  SharedSelection selection;
  const auto snap = dir / "snapshot";
  write_file(snap, kubeconfig("a"));
  // the first look (nothing written by us yet) raises both
  EXPECT_EQ(note_terminal_selection(selection, snap), std::make_pair(true, true));
  EXPECT_EQ(selection.record.terminal_context, "a");
  write_file(snap, kubeconfig("a", "dev"));
  EXPECT_EQ(note_terminal_selection(selection, snap), std::make_pair(false, true));
  write_file(snap, kubeconfig("b", "dev"));
  EXPECT_EQ(note_terminal_selection(selection, snap), std::make_pair(true, true));
  EXPECT_EQ(selection.record.terminal_context, "b");
  // the current-context removed: the pending choice goes
  write_file(snap, "apiVersion: v1\n");
  EXPECT_EQ(note_terminal_selection(selection, snap).first, true);
  EXPECT_EQ(selection.record.terminal_context, std::nullopt);
}

// ---------------------------------------------------------------------------------------
// The thread

/// The steady clock, telling when the thread first waits for a message (its watches are
/// placed by then).
class ObservedSteadyClock final : public WatcherClock {
 public:
  time_point now() override { return steady_watcher_clock()->now(); }
  MessageChannel::Status receive(MessageChannel& channel, std::optional<time_point> deadline,
                                 std::optional<WatcherMsg>& out) override {
    {
      std::lock_guard g(m_lock);
      m_listening = true;
    }
    m_changed.notify_all();
    return steady_watcher_clock()->receive(channel, deadline, out);
  }
  bool await_listening() {
    std::unique_lock g(m_lock);
    return m_changed.wait_for(g, 5s, [this] { return m_listening; });
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_listening = false;
};

/// Time that moves only when the test advances it. It also tells the test which
/// notifications the thread took off its channel, and when the thread, with nothing queued,
/// has looked at the time since the last advance.
class ManualClock final : public WatcherClock {
 public:
  time_point now() override {
    std::lock_guard g(m_lock);
    return m_now;
  }
  MessageChannel::Status receive(MessageChannel& channel, std::optional<time_point> deadline,
                                 std::optional<WatcherMsg>& out) override {
    {
      std::lock_guard g(m_lock);
      m_channel = &channel;
    }
    const auto status = channel.receive_when(
        [&] {
          std::lock_guard g(m_lock);
          if (deadline && m_now >= *deadline) return true;
          m_waiting_at = m_advances;
          m_changed.notify_all();
          return false;
        },
        out);
    {
      std::lock_guard g(m_lock);
      m_channel = nullptr;
      m_waiting_at.reset();
      if (const auto* event = out ? std::get_if<msg::FileEvent>(&*out) : nullptr) m_taken.push_back(event->path);
    }
    m_changed.notify_all();
    return status;
  }

  void advance(std::chrono::milliseconds by) {
    MessageChannel* channel = nullptr;
    {
      std::lock_guard g(m_lock);
      m_now += by;
      ++m_advances;
      channel = m_channel;
    }
    if (channel != nullptr) channel->wake();
  }
  /// Waits until the thread took a notification about `path` (and so every one before it).
  bool await_taken(const fs::path& path) {
    std::unique_lock g(m_lock);
    return m_changed.wait_for(g, 5s, [&] {
      const auto it = std::find(m_taken.begin(), m_taken.end(), path);
      if (it == m_taken.end()) return false;
      m_taken.erase(m_taken.begin(), it + 1);
      return true;
    });
  }
  /// Waits until the thread waits for a message again, having seen the last advance.
  bool await_waiting() {
    std::unique_lock g(m_lock);
    return m_changed.wait_for(g, 5s, [this] { return m_waiting_at == m_advances; });
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  time_point m_now = time_point{} + std::chrono::hours{1};
  std::uint64_t m_advances = 0;
  std::optional<std::uint64_t> m_waiting_at;
  MessageChannel* m_channel = nullptr;
  std::vector<fs::path> m_taken;
};

class WatcherThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(m_dir / "data");
    write_file(source(), kubeconfig("a"));
  }
  void start() {
    auto clock = std::make_shared<ObservedSteadyClock>();
    auto started = start_kubeconfig_watcher_on(m_app, source().string(), snapshot(), clock);
    ASSERT_TRUE(started) << started.error().message();
    m_state = std::move(*started);
    ASSERT_TRUE(clock->await_listening());
  }
  /// The thread on a clock that moves only by advance().
  void start_on_manual_clock() {
    auto started = start_kubeconfig_watcher_on(m_app, source().string(), snapshot(), m_clock);
    ASSERT_TRUE(started) << started.error().message();
    m_state = std::move(*started);
    ASSERT_TRUE(m_clock->await_waiting());
  }
  /// On the manual clock: returns once the thread has taken every notification of what the
  /// test changed so far and waits for more. inotify keeps the order, so a folder made
  /// afterwards in the snapshot's folder (one notification, about an unrelated path) marks the
  /// end. The thread has read the time for its next wait before the test may advance it.
  void sync() {
    const auto marker = m_dir / "data" / ("marker-" + std::to_string(++m_markers));
    fs::create_directory(marker);
    ASSERT_TRUE(m_clock->await_taken(marker));
    ASSERT_TRUE(m_clock->await_waiting());
  }
  /// sync(), then the quiet period passes: the burst is closed and handled.
  void settle() {
    sync();
    m_clock->advance(debounce_quiet);
    ASSERT_TRUE(m_clock->await_waiting());
  }
  /// A snapshot written by the system, as a session load would.
  void seed_snapshot() {
    ASSERT_TRUE(write_snapshot_bytes(read_file(source())));
    m_app.wait_for(1, 400ms, 0ms);
    m_app.clear();
  }
  bool write_snapshot_bytes(const std::string& bytes) {
    set_self_write(m_state->self_writes(), WatchedFile::snapshot, std::nullopt);
    replace_file(snapshot(), bytes);
    m_state->note_self_write_content(WatchedFile::snapshot, bytes);
    return true;
  }
  fs::path source() const { return m_dir / "config"; }
  fs::path snapshot() const { return m_dir / "data" / "active-kubeconfig.yaml"; }

  TempDir m_dir;
  RecordingApp m_app;
  std::shared_ptr<ManualClock> m_clock = std::make_shared<ManualClock>();
  int m_markers = 0;
  std::unique_ptr<KubeconfigWatcherState> m_state;
};

TEST_F(WatcherThreadTest, OutsideEditsOfTheSourceAreAnnouncedOnce) {
  start();
  struct Case {
    std::string name;
    std::string text;
    Names events;
  };
  const Case cases[] = {
      {"context", kubeconfig("b"), context_moved},
      {"namespace of the current context", kubeconfig("b", "", "    namespace: x\n"), namespace_moved},
      {"something else", kubeconfig("b", "", "    namespace: x\n") + "preferences: {}\n", changed},
      {"namespace of another context", kubeconfig("b", "other", "    namespace: x\n") + "preferences: {}\n", changed},
      // the page must learn at once that the session's file broke, and again when it is whole
      {"broken", "contexts: [\n", changed},
      {"mended, same selection", kubeconfig("b", "other", "    namespace: x\n"), changed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_app.clear();
    replace_file(source(), c.text);
    EXPECT_EQ(m_app.wait_for(c.events.size()), c.events);
  }
}

TEST_F(WatcherThreadTest, BurstsAreHandledOnceAfterTheQuietPeriod) {
  start_on_manual_clock();
  // Five writes, each well inside the quiet period after the one before, together longer
  // than it: the period counts from the last.
  for (int i = 0; i < 5; ++i) {
    write_file(source(), kubeconfig(i % 2 == 0 ? "b" : "a") + "# " + std::to_string(i) + "\n");
    sync();
    m_clock->advance(30ms);
    ASSERT_TRUE(m_clock->await_waiting());
  }
  m_clock->advance(debounce_quiet - 31ms);
  ASSERT_TRUE(m_clock->await_waiting());
  EXPECT_EQ(m_app.names(), Names{}) << "handled before the quiet period ended";
  m_clock->advance(1ms);
  ASSERT_TRUE(m_clock->await_waiting());
  EXPECT_EQ(m_app.names(), context_moved);
  settle();
  EXPECT_EQ(m_app.names(), context_moved) << "a second handling";
}

TEST_F(WatcherThreadTest, OwnWritesRaiseNoEvent) {
  start_on_manual_clock();
  // the selection written into the source as the system's own write
  EXPECT_TRUE(kubernetes::write_selection_to_watched_source(m_state.get(), source().string(), "b", std::string("dev")));
  EXPECT_EQ(read_file(source()), kubeconfig("b", "", "    namespace: dev\n"));
  // the snapshot refreshed by the system
  ASSERT_TRUE(write_snapshot_bytes(kubeconfig("b")));
  settle();
  EXPECT_EQ(m_app.names(), Names{});
  // an outside edit after them is announced, and only once
  replace_file(source(), kubeconfig("a"));
  settle();
  EXPECT_EQ(m_app.names(), context_moved);
}

TEST_F(WatcherThreadTest, FailedSelectionWriteIsAnnounced) {
  // Made unwritable before the watch starts: the attribute change is no outside edit to announce.
  test_support::make_unwritable(source());
  start();
  EXPECT_FALSE(kubernetes::write_selection_to_watched_source(m_state.get(), source().string(), "b", std::nullopt));
  EXPECT_EQ(m_app.wait_for(1), Names{"kubeconfig-write-failed"});
  std::lock_guard g(m_state->self_writes().lock);
  EXPECT_EQ(m_state->self_writes().markers.count(WatchedFile::source), 0u);
}

TEST_F(WatcherThreadTest, TerminalEditsOfTheSnapshotReachTheSource) {
  start();
  seed_snapshot();
  // a terminal switches the context: mirrored, remembered, announced once; our own write
  // of the source that follows is not announced again
  write_file(snapshot(), kubeconfig("b"));
  EXPECT_EQ(m_app.wait_for(2, 5s, 600ms), context_moved);
  EXPECT_EQ(read_file(source()), kubeconfig("b"));
  EXPECT_EQ(m_state->take_terminal_context(), "b");

  // only the namespace
  m_app.clear();
  write_file(snapshot(), kubeconfig("b", "", "    namespace: dev\n"));
  EXPECT_EQ(m_app.wait_for(2, 5s, 600ms), namespace_moved);
  EXPECT_EQ(read_file(source()), kubeconfig("b", "", "    namespace: dev\n"));

  // a context the source does not have: nothing written, the choice still announced
  m_app.clear();
  write_file(snapshot(), kubeconfig("ghost", "", "    namespace: dev\n"));
  EXPECT_EQ(m_app.wait_for(2), context_moved);
  EXPECT_EQ(read_file(source()), kubeconfig("b", "", "    namespace: dev\n"));
  EXPECT_EQ(m_state->take_terminal_context(), "ghost");

  // not YAML: a warning only; the next valid edit is compared with the old baseline
  m_app.clear();
  write_file(snapshot(), "contexts: [\n");
  EXPECT_EQ(m_app.wait_for(1, 600ms), Names{});
  write_file(snapshot(), kubeconfig("a", "", "    namespace: dev\n"));
  EXPECT_EQ(m_app.wait_for(2), context_moved);
  EXPECT_EQ(read_file(source()), kubeconfig("a", "", "    namespace: dev\n"));

  // the source is read-only: the switch is recorded and announced, then the failure
  m_app.clear();
  test_support::make_unwritable(source());
  write_file(snapshot(), kubeconfig("b", "", "    namespace: dev\n"));
  EXPECT_EQ(m_app.wait_for(3), (Names{"kubeconfig-context-changed", "kubeconfig-changed", "kubeconfig-write-failed"}));
  EXPECT_EQ(m_state->take_terminal_context(), "b");
}

TEST_F(WatcherThreadTest, OtherFilesAndSourceSwitches) {
  const auto other = m_dir / "other";
  write_file(other, kubeconfig("a"));
  start_on_manual_clock();
  m_state->set_watched_kubeconfigs({"  " + other.string() + " ", "", source().string()});
  settle();
  replace_file(other, kubeconfig("b"));
  settle();
  EXPECT_EQ(m_app.names(), changed);

  // a file in the snapshot's folder that is not the snapshot
  m_app.clear();
  write_file(m_dir / "data" / "unrelated", "x");
  settle();
  EXPECT_EQ(m_app.names(), Names{});

  // the source and another kubeconfig in one burst: only the source is handled
  replace_file(other, kubeconfig("a"));
  replace_file(source(), kubeconfig("b"));
  settle();
  EXPECT_EQ(m_app.names(), context_moved);

  // the active path changes while a burst is open: the burst is dropped
  m_app.clear();
  replace_file(source(), kubeconfig("a"));
  sync();  // the notification has opened the burst
  m_state->notify_active_path_changed(other.string());
  settle();
  EXPECT_EQ(m_app.names(), Names{});
  // the new source is watched, and the old one (not a discovered file) no more
  m_state->set_watched_kubeconfigs({other.string()});
  settle();
  replace_file(source(), kubeconfig("b"));
  settle();
  EXPECT_EQ(m_app.names(), Names{});
  replace_file(other, kubeconfig("b"));
  settle();
  EXPECT_EQ(m_app.names(), context_moved);

  // a deleted source raises nothing
  m_app.clear();
  fs::remove(other);
  settle();
  EXPECT_EQ(m_app.names(), Names{});
}

TEST_F(WatcherThreadTest, SourceKeepsBeingWatchedAfterItIsReplaced) {
  // Editors and atomic writers replace the file by a rename; later edits still count.
  start();
  for (const auto* ctx : {"b", "a", "b"}) {
    SCOPED_TRACE(ctx);
    m_app.clear();
    replace_file(source(), kubeconfig(ctx));
    EXPECT_EQ(m_app.wait_for(2), context_moved);
  }
  m_app.clear();
  write_file(source(), kubeconfig("a"));  // in place
  EXPECT_EQ(m_app.wait_for(2), context_moved);
}

}  // namespace
}  // namespace quelmar::kubeconfig_watcher
