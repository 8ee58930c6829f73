/// The registry of followed pod-log streams: open streams by id (at most 32), each with its
/// cancel flag, and the ids cancelled before they registered (the 64 newest), so a stream
/// that registers after its cancel ends at once. One short lock; any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/error.hpp"
#include "runtime/stop.hpp"

namespace quelmar::resource_explorer::logs {

inline constexpr std::size_t max_open_streams = 32;
inline constexpr std::size_t max_early_cancels = 64;
inline constexpr std::string_view invalid_stream_id_message = "Invalid log stream id";
inline constexpr std::string_view duplicate_stream_message = "A log stream with this id is already open.";
inline constexpr std::string_view too_many_streams_message = "Too many log streams open.";

class LogStreamRegistry;

/// Removes its stream from the registry when destroyed.
class LogStreamGuard {
 public:
  LogStreamGuard(LogStreamGuard&& other) noexcept
      : m_id(std::move(other.m_id)), m_registry(std::exchange(other.m_registry, nullptr)),
        m_cancel(std::move(other.m_cancel)) {}
  LogStreamGuard& operator=(LogStreamGuard&&) = delete;
  LogStreamGuard(const LogStreamGuard&) = delete;
  ~LogStreamGuard();
  [[nodiscard]] const runtime::StopToken& cancelled() const noexcept { return m_cancel; }

 private:
  friend class LogStreamRegistry;
  LogStreamGuard(std::string id, LogStreamRegistry* registry, runtime::StopToken cancel)
      : m_id(std::move(id)), m_registry(registry), m_cancel(std::move(cancel)) {}
  std::string m_id;
  LogStreamRegistry* m_registry;
  runtime::StopToken m_cancel;
};

class LogStreamRegistry {
 public:
  /// The stream's guard, or nothing when the id was cancelled before it registered.
  Result<std::optional<LogStreamGuard>> register_stream(std::string_view id);
  /// Sets an open stream's flag, or remembers the id for a stream still to come.
  Result<void> cancel(std::string_view id);
  [[nodiscard]] std::size_t remembered_cancels() const;

 private:
  friend class LogStreamGuard;
  mutable std::mutex m_mutex;
  std::unordered_map<std::string, runtime::StopSource> m_open;  // guarded by m_mutex
  std::deque<std::string> m_early;                              // guarded by m_mutex
};

inline constexpr std::size_t max_line_bytes = std::size_t{1} << 20;

/// Cuts the chunks of a followed log into lines: at each LF, one CR before it dropped, each
/// line decoded as UTF-8 with U+FFFD for bad sequences only once it is whole, and a line
/// that reaches 1 MiB without an LF handed over as it stands.
class LineSplitter {
 public:
  std::vector<std::string> push(std::string_view chunk);
  /// The unfinished line, when there is one.
  std::optional<std::string> finish();

 private:
  std::string m_buffer;
};

/// 1 to 128 bytes of ASCII letters, digits, "_" and "-".
bool valid_stream_id(std::string_view id) noexcept;

Result<void> cancel_pod_log_stream(LogStreamRegistry& registry, std::string_view id);

}  // namespace quelmar::resource_explorer::logs
