/*
 * Passes log records to the sinks of one process-wide registry, each a rotating file or a
 * callback. A record is first compared with an atomic level, then, under the shared lock, with the
 * source caps and each sink's filter. Its line is formatted once, for the first sink that accepts
 * it, and reused for the rest. Changing caps or sinks takes the lock exclusively and so waits for
 * writes in progress.
 */
#include "log/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>

namespace quelmar::log {
namespace {

// The functions that add sinks set either file or callback, never both. An empty filter accepts
// every record.
struct Sink {
  Filter filter;
  std::shared_ptr<spdlog::sinks::sink> file;                        // file sinks
  std::function<void(const Record&, const std::string&)> callback;  // test sinks
};

// The lock guards caps and sinks; max is atomic so that a record below it is dropped without
// locking.
struct Registry {
  std::atomic<int> max{static_cast<int>(Level::info)};
  std::shared_mutex lock;
  std::vector<std::pair<std::string, Level>> caps;
  std::vector<Sink> sinks;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Matches whole "::" segments: "kube" covers "kube" and "kube::watch" but not "kubelet", where
// "le" follows the prefix.
bool matches(std::string_view target, std::string_view prefix) {
  if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

// Must hold the registry lock.
bool passes_caps(const Registry& r, std::string_view target, Level level) {
  // Every matching cap has to pass, so a looser cap on a longer prefix does not lift a stricter
  // one on a shorter prefix.
  for (const auto& [prefix, cap] : r.caps) {
    if (matches(target, prefix) && level < cap) return false;
  }
  return true;
}

std::string format_line(std::string_view target, Level level, std::string_view message) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  // The reentrant form is needed because writers share the lock and can format at the same time.
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &local);
  return fmt::format("{}[{}][{}] {}", stamp, target, level_name(level), message);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
    case Level::off: return "OFF";
  }
  return "OFF";
}

void set_max_level(Level level) {
  registry().max.store(static_cast<int>(level), std::memory_order_relaxed);
}
Level max_level() {
  return static_cast<Level>(registry().max.load(std::memory_order_relaxed));
}

void set_source_cap(std::string target, Level cap) {
  auto& r = registry();
  std::unique_lock g(r.lock);
  for (auto& entry : r.caps) {
    if (entry.first == target) {
      entry.second = cap;
      return;
    }
  }
  r.caps.emplace_back(std::move(target), cap);
}

void clear_source_caps() {
  auto& r = registry();
  std::unique_lock g(r.lock);
  r.caps.clear();
}

void add_rotating_file_sink(const std::filesystem::path& file, Filter filter, std::size_t max_bytes, std::size_t keep) {
  // Log files name the user's contexts and clusters: owner-only, also after each rotation (a
  // new file is made 0600 before the sink opens it; one left wider by an older version narrows).
  spdlog::file_event_handlers owner_only;
  owner_only.before_open = [](const spdlog::filename_t& name) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  };
  owner_only.after_open = [](const spdlog::filename_t&, std::FILE* stream) {
    if (stream != nullptr) (void)::fchmod(::fileno(stream), 0600);
  };
  // The sink must be the locking "_mt" kind, since several threads can log under the shared lock.
  // It is built before the registry is locked, so a failed open leaves the registry unchanged.
  auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file.string(), max_bytes, keep, false, owner_only);
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
  auto& r = registry();
  std::unique_lock g(r.lock);
  r.sinks.push_back(Sink{std::move(filter), std::move(sink), nullptr});
}

// The callback runs while the registry lock is held, possibly on several threads at once, so it
// must not call functions here that take that lock.
void add_callback_sink(Filter filter, std::function<void(const Record&, const std::string&)> sink) {
  auto& r = registry();
  std::unique_lock g(r.lock);
  r.sinks.push_back(Sink{std::move(filter), nullptr, std::move(sink)});
}

void flush() {
  auto& r = registry();
  std::shared_lock g(r.lock);
  for (auto& s : r.sinks) {
    if (s.file) s.file->flush();
  }
}

void remove_all_sinks() {
  auto& r = registry();
  // Once the exclusive lock is held no write is running, so after the return no callback uses what
  // it captured.
  std::unique_lock g(r.lock);
  for (auto& s : r.sinks) {
    if (s.file) s.file->flush();
  }
  r.sinks.clear();
}

// Sink filters are not asked, so a record can be enabled and still reach no sink.
bool enabled(std::string_view target, Level level) {
  if (level == Level::off || level < max_level()) return false;
  auto& r = registry();
  std::shared_lock g(r.lock);
  return passes_caps(r, target, level);
}

void write(std::string_view target, Level level, std::string_view message) {
  if (level == Level::off || level < max_level()) return;
  auto& r = registry();
  std::shared_lock g(r.lock);
  if (!passes_caps(r, target, level)) return;
  const Record record{target, level, message};
  std::string line;
  for (auto& s : r.sinks) {
    if (s.filter && !s.filter(record)) continue;
    if (line.empty()) line = format_line(target, level, message);
    if (s.file) {
      // The line is already formatted; the sink's pattern is just the message.
      spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), spdlog::level::info,
                                   spdlog::string_view_t(line.data(), line.size()));
      s.file->log(msg);
      // Written through at once: a process that is killed keeps every line it logged.
      s.file->flush();
    } else if (s.callback) {
      s.callback(record, line);
    }
  }
}

}  // namespace quelmar::log
