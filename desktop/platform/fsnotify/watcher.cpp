/*
 * Turns inotify events on folders into events on the paths a caller asked for. watch translates a
 * path into one or two pairs of folder and entry name, and add_locked enters them in m_folders by
 * watch descriptor; m_watched remembers the pairs so that unwatch can undo them. The thread in
 * loop polls for events, and dispatch looks the descriptor up and maps the entry name back to the
 * watched paths. m_lock guards both maps, which callers and the thread share. Destruction wakes
 * the thread through an eventfd and joins it.
 */
#include "fsnotify/watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/unique_fd.hpp"

namespace quelmar::fsnotify {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t folder_mask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_TO | IN_MOVED_FROM |
                                      IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::string errno_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// A rename of config.tmp over config yields IN_MOVED_FROM for the first, reported as remove, and
// IN_MOVED_TO for the second, reported as create.
EventKind kind_of(std::uint32_t mask) {
  if (mask & (IN_CREATE | IN_MOVED_TO)) return EventKind::create;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) return EventKind::modify;
  if (mask & (IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF)) return EventKind::remove;
  return EventKind::other;
}

// What one watched folder reports: every entry (a watched folder), or some names, each
// reported as the watched paths that stand for it.
struct FolderWatch {
  int wd = -1;
  fs::path folder;
  std::set<fs::path> whole_folder;                  // watched paths that are this folder
  std::map<std::string, std::set<fs::path>> names;  // entry name -> watched paths
};

class InotifyWatcher final : public Watcher {
 public:
  InotifyWatcher(UniqueFd inotify, UniqueFd wake, Handler handler)
      : m_inotify(std::move(inotify)), m_wake(std::move(wake)), m_handler(std::move(handler)) {
    m_thread = std::thread([this] { loop(); });
  }

  // Must not run inside the handler: that is the thread joined here, and a thread cannot join
  // itself.
  ~InotifyWatcher() override {
    const std::uint64_t one = 1;
    (void)!::write(m_wake.get(), &one, sizeof one);
    m_thread.join();
  }

  tl::expected<void, std::string> watch(const fs::path& path) override {
    std::lock_guard g(m_lock);
    if (m_watched.count(path) > 0) return {};
    std::vector<std::pair<fs::path, std::string>> targets;  // folder, name ("" = whole folder)
    struct stat st {};
    // stat follows links, so a link to a folder is watched as a folder.
    const bool is_dir = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (is_dir) {
      targets.emplace_back(path, "");
    } else {
      if (!path.has_filename()) return tl::unexpected(std::string("No file name to watch"));
      targets.emplace_back(parent_of(path), path.filename().string());
      std::error_code ec;
      // Writes to a target in another folder raise no event in the link's folder, so the target's
      // folder is watched as well. A dangling link makes canonical fail and is watched by its own
      // name alone.
      if (fs::is_symlink(path, ec)) {
        const auto target = fs::canonical(path, ec);
        if (!ec) targets.emplace_back(target.parent_path(), target.filename().string());
      }
    }
    std::vector<std::pair<int, std::string>> added;
    for (const auto& [folder, name] : targets) {
      auto wd = add_locked(folder, name, path);
      if (!wd) {
        // Undoes the first pair when the second fails, so a failed watch leaves no entry for this
        // path.
        for (const auto& [w, n] : added) remove_locked(w, n, path);
        return tl::unexpected(wd.error());
      }
      added.emplace_back(*wd, name);
    }
    m_watched.emplace(path, std::move(added));
    return {};
  }

  tl::expected<void, std::string> unwatch(const fs::path& path) override {
    std::lock_guard g(m_lock);
    auto it = m_watched.find(path);
    if (it == m_watched.end()) return tl::unexpected(std::string("Path is not watched"));
    for (const auto& [wd, name] : it->second) remove_locked(wd, name, path);
    m_watched.erase(it);
    return {};
  }

 private:
  static fs::path parent_of(const fs::path& p) { return p.has_parent_path() ? p.parent_path() : fs::path("."); }

  tl::expected<int, std::string> add_locked(const fs::path& folder, const std::string& name, const fs::path& as) {
    // A folder watched for several paths shares one watch descriptor.
    const int wd = ::inotify_add_watch(m_inotify.get(), folder.c_str(), folder_mask);
    if (wd < 0) return tl::unexpected(errno_text(errno));
    auto& w = m_folders[wd];
    w.wd = wd;
    w.folder = folder;
    if (name.empty()) {
      w.whole_folder.insert(as);
    } else {
      w.names[name].insert(as);
    }
    return wd;
  }

  void remove_locked(int wd, const std::string& name, const fs::path& as) {
    auto it = m_folders.find(wd);
    // The thread may have dropped the entry already on IN_IGNORED.
    if (it == m_folders.end()) return;
    auto& w = it->second;
    if (name.empty()) {
      w.whole_folder.erase(as);
    } else if (auto n = w.names.find(name); n != w.names.end()) {
      n->second.erase(as);
      if (n->second.empty()) w.names.erase(n);
    }
    // The kernel watch goes with its last user: with a and b watched in one folder, unwatching a
    // keeps it.
    if (w.whole_folder.empty() && w.names.empty()) {
      ::inotify_rm_watch(m_inotify.get(), wd);
      m_folders.erase(it);
    }
  }

  void loop() {
    alignas(inotify_event) char buffer[64 * 1024];
    pollfd fds[2] = {{m_inotify.get(), POLLIN, 0}, {m_wake.get(), POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const ssize_t n = ::read(m_inotify.get(), buffer, sizeof buffer);
      // The descriptor is non-blocking, so a wake-up with nothing to read goes back to poll.
      if (n <= 0) continue;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
        // Events vary in length: a 16-byte header plus a name padded with nulls, so an ev->len of
        // 16 puts the next event 32 bytes on.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        dispatch(*ev);
      }
    }
  }

  void dispatch(const inotify_event& ev) {
    // An overflow event carries wd -1, so it has to be handled before the lookup.
    if (ev.mask & IN_Q_OVERFLOW) {
      m_handler(tl::unexpected(std::string("Too many file notifications; some were lost")));
      return;
    }
    if (ev.mask & IN_IGNORED) {
      std::lock_guard g(m_lock);
      m_folders.erase(ev.wd);
      return;
    }
    Event out{kind_of(ev.mask), {}};
    {
      std::lock_guard g(m_lock);
      auto it = m_folders.find(ev.wd);
      if (it == m_folders.end()) return;
      const auto& w = it->second;
      // The event concerns the folder itself, so paths watched by name in it get nothing.
      if (ev.len == 0 || (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF))) {
        for (const auto& p : w.whole_folder) out.paths.push_back(p);
      } else {
        const std::string name(ev.name);
        // With /d watched as a folder, an event for x is reported as /d/x.
        for (const auto& p : w.whole_folder) out.paths.push_back(p / name);
        if (auto n = w.names.find(name); n != w.names.end()) {
          for (const auto& p : n->second) out.paths.push_back(p);
        }
      }
    }
    // Called with m_lock released, so the handler may itself call watch or unwatch, which take
    // this non-recursive mutex.
    if (!out.paths.empty()) m_handler(out);
  }

  UniqueFd m_inotify;
  UniqueFd m_wake;
  Handler m_handler;
  std::mutex m_lock;
  std::map<int, FolderWatch> m_folders;
  std::map<fs::path, std::vector<std::pair<int, std::string>>> m_watched;
  std::thread m_thread;
};

}  // namespace

tl::expected<std::unique_ptr<Watcher>, std::string> Watcher::create(Handler handler) {
  UniqueFd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!inotify) return tl::unexpected(errno_text(errno));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake) return tl::unexpected(errno_text(errno));
  return std::unique_ptr<Watcher>(new InotifyWatcher(std::move(inotify), std::move(wake), std::move(handler)));
}

}  // namespace quelmar::fsnotify
