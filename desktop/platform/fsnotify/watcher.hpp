/// File notifications over inotify. A watched file is followed by name: its folder is watched
/// and filtered, so a file replaced by a rename (editors, atomic writers) keeps being watched;
/// a watched symbolic link also reports changes of the file it points to. Notifications are
/// delivered to the handler on the watcher's own thread; watch/unwatch may be called from any
/// thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace quelmar::fsnotify {

enum class EventKind { create, modify, remove, other };

struct Event {
  EventKind kind;
  /// The watched path the notification is about (for a watched folder: the entry in it).
  std::vector<std::filesystem::path> paths;
};

/// An event, or an error text (such as a queue overflow).
using Handler = std::function<void(const tl::expected<Event, std::string>&)>;

class Watcher {
 public:
  /// Starts the watcher's thread. Fails with the system's text (inotify limits reached...).
  static tl::expected<std::unique_ptr<Watcher>, std::string> create(Handler handler);
  virtual ~Watcher() = default;

  /// Watches a file (by name, in its folder) or a folder (its direct entries). Watching a path
  /// twice is one watch.
  virtual tl::expected<void, std::string> watch(const std::filesystem::path& path) = 0;
  virtual tl::expected<void, std::string> unwatch(const std::filesystem::path& path) = 0;
};

}  // namespace quelmar::fsnotify
