/*
 * Exercises the watcher on real files in a temporary folder. Recorder collects events on the
 * watcher's thread while the test thread waits for or looks up one by path, with m_lock between
 * them. In the tests the Recorder is declared before the watcher, so it outlives the watcher's
 * thread, whose handler holds a pointer to it.
 */
#include "fsnotify/watcher.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "testing/test_support.hpp"

namespace quelmar::fsnotify {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Recorder {
 public:
  Handler handler() {
    return [this](const tl::expected<Event, std::string>& e) {
      // Error notifications, such as a queue overflow, are dropped, so a lost event shows up as a
      // failed wait.
      if (!e) return;
      std::lock_guard g(m_lock);
      for (const auto& p : e->paths) m_events.emplace_back(e->kind, p);
      m_cv.notify_all();
    };
  }
  // True once an event of `kind` for `path` arrived (within the limit).
  bool wait_for(EventKind kind, const fs::path& path, std::chrono::milliseconds limit = 2s) {
    std::unique_lock g(m_lock);
    // The predicate runs before the first wait, so an event that came earlier, since the last
    // clear(), counts.
    return m_cv.wait_for(g, limit, [&] {
      for (const auto& [k, p] : m_events) {
        if (k == kind && p == path) return true;
      }
      return false;
    });
  }
  bool any_for(const fs::path& path) {
    std::lock_guard g(m_lock);
    for (const auto& [k, p] : m_events) {
      if (p == path) return true;
    }
    return false;
  }
  void clear() {
    std::lock_guard g(m_lock);
    m_events.clear();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<std::pair<EventKind, fs::path>> m_events;
};

class FsNotify : public ::testing::Test {
 protected:
  // The stream is a temporary, so the text is flushed and the file closed when the statement ends.
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  static void replace_by_rename(const fs::path& p, const std::string& text) {
    const auto tmp = p.string() + ".tmp";
    write(tmp, text);
    fs::rename(tmp, p);
  }
  test_support::TempDir m_temp;
  const fs::path m_dir = m_temp.path();
};

TEST_F(FsNotify, AFileStaysWatchedAcrossReplacementsByRename) {
  const auto config = m_dir / "config";
  write(config, "a");
  Recorder rec;
  auto watcher = Watcher::create(rec.handler()).value();
  ASSERT_TRUE(watcher->watch(config));

  write(config, "b");
  EXPECT_TRUE(rec.wait_for(EventKind::modify, config));
  for (int round = 0; round < 3; ++round) {
    // Without this, the create event of the previous round would satisfy the wait.
    rec.clear();
    replace_by_rename(config, "c" + std::to_string(round));
    EXPECT_TRUE(rec.wait_for(EventKind::create, config)) << "round " << round;
  }
  // Other files of the folder are not reported for a file watch.
  write(m_dir / "other", "x");
  // Absence cannot be waited for, so late events get 100 ms to arrive.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(rec.any_for(m_dir / "other"));

  ASSERT_TRUE(watcher->unwatch(config));
  rec.clear();
  write(config, "d");
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(rec.any_for(config));
}

TEST_F(FsNotify, AFolderWatchReportsItsEntries) {
  Recorder rec;
  auto watcher = Watcher::create(rec.handler()).value();
  ASSERT_TRUE(watcher->watch(m_dir));
  replace_by_rename(m_dir / "active-kubeconfig.yaml", "x");
  EXPECT_TRUE(rec.wait_for(EventKind::create, m_dir / "active-kubeconfig.yaml"));
  fs::remove(m_dir / "active-kubeconfig.yaml");
  EXPECT_TRUE(rec.wait_for(EventKind::remove, m_dir / "active-kubeconfig.yaml"));
}

TEST_F(FsNotify, ALinkReportsChangesOfItsTarget) {
  fs::create_directory(m_dir / "dotfiles");
  const auto target = m_dir / "dotfiles" / "kubeconfig";
  const auto link = m_dir / "config";
  write(target, "a");
  fs::create_symlink(target, link);
  Recorder rec;
  auto watcher = Watcher::create(rec.handler()).value();
  ASSERT_TRUE(watcher->watch(link));
  // The write happens in dotfiles, which a watch on the link's folder alone would miss, yet it is
  // reported under the link's path.
  write(target, "b");
  EXPECT_TRUE(rec.wait_for(EventKind::modify, link));
}

TEST_F(FsNotify, TwoFilesOfOneFolderAreIndependent) {
  const auto a = m_dir / "a";
  const auto b = m_dir / "b";
  write(a, "1");
  write(b, "1");
  Recorder rec;
  auto watcher = Watcher::create(rec.handler()).value();
  ASSERT_TRUE(watcher->watch(a));
  ASSERT_TRUE(watcher->watch(b));
  ASSERT_TRUE(watcher->unwatch(a));
  write(a, "2");
  write(b, "2");
  // Events come in order through one inotify queue and a was written first, so a stray event for a
  // would be recorded by the time b's is.
  EXPECT_TRUE(rec.wait_for(EventKind::modify, b));
  EXPECT_FALSE(rec.any_for(a));
  EXPECT_FALSE(watcher->unwatch(a));
  // The parent folder must exist; here inotify_add_watch fails.
  EXPECT_FALSE(watcher->watch(m_dir / "missing-folder" / "x"));
}

}  // namespace
}  // namespace quelmar::fsnotify
