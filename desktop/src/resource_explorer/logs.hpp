/// Followed pod logs: the registry of open streams by id (at most 32), each with its cancel
/// flag, and the ids cancelled before they registered (the 64 newest), so a stream that
/// registers after its cancel ends at once (one short lock; any thread); the line splitter;
/// and the reading loop that cuts a log body into lines, a long line into 1 MiB pieces, and
/// sends them to the page in batches bounded in lines and bytes (all of one stream on one
/// strand).
#pragma once

#include <chrono>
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

#include <boost/asio/awaitable.hpp>

#include "app/dispatcher.hpp"
#include "app/error.hpp"
#include "kube/client.hpp"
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
      : m_id(std::move(other.m_id)),
        m_registry(std::exchange(other.m_registry, nullptr)),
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

/// A line is handed on in pieces while it grows: once this much of it waits without its LF,
/// what waits goes out as one piece, which the next line handed on continues. A piece ends
/// at a character boundary and never on a CR that may belong to a CRLF, so the pieces of a
/// line join back into the line.
inline constexpr std::size_t line_piece_bytes = std::size_t{1} << 20;

/// A line, or a piece of one (`piece`): the next line handed on goes on with it.
struct SplitLine {
  std::string text;
  bool piece = false;
  bool operator==(const SplitLine&) const = default;
};

/// Cuts the chunks of a followed log into lines: at each LF, one CR before it dropped, each
/// line (or piece) decoded as UTF-8 with U+FFFD for bad sequences.
class LineSplitter {
 public:
  std::vector<SplitLine> push(std::string_view chunk);
  /// As push, appending to `lines`.
  void push_into(std::string_view chunk, std::vector<SplitLine>& lines);
  /// The unfinished line, when there is one.
  std::optional<std::string> finish();

 private:
  std::string m_buffer;
};

/// 1 to 128 bytes of ASCII letters, digits, "_" and "-".
bool valid_stream_id(std::string_view id) noexcept;

Result<void> cancel_pod_log_stream(LogStreamRegistry& registry, std::string_view id);

// ---- the reading loop ----------------------------------------------------------------------

inline constexpr std::size_t read_size = 16384;
inline constexpr std::size_t batch_lines = 200;
/// A batch is also sent once its event text reaches this size, so one message stays small
/// whatever the lines are like.
inline constexpr std::size_t batch_bytes = std::size_t{1} << 20;
inline constexpr auto flush_delay = std::chrono::milliseconds{100};

/// The lines not sent yet, kept as the text of their lines event
/// {"type":"lines","lines":[...]} and written as they come. A piece of a longer line ends
/// its batch, which then says so: {"type":"lines","lines":[...],"partial":true}.
class LinesEvent {
 public:
  void add(std::string_view line);
  void add(const SplitLine& line);
  [[nodiscard]] bool empty() const noexcept { return m_lines == 0; }
  [[nodiscard]] std::size_t lines() const noexcept { return m_lines; }
  [[nodiscard]] std::size_t bytes() const noexcept { return m_text.size(); }
  [[nodiscard]] bool full() const noexcept {
    return m_partial || m_lines >= batch_lines || m_text.size() >= batch_bytes;
  }
  /// The finished event; the batch is empty afterwards.
  std::string take();

 private:
  std::string m_text;
  std::size_t m_lines = 0;
  bool m_partial = false;  // the last line is a piece
};

/// The channel messages: {"type":"lines","lines":[...]} and {"type":"ended","reason":...},
/// keys in that order.
std::string lines_event(const std::vector<std::string>& lines);
std::string ended_event(std::string_view reason);

/// Sends the batch as one lines event when it is not empty, and empties it. False only when
/// the send failed.
bool flush(LinesEvent& batch, dispatcher::Channel& channel);

struct PumpEnd {
  bool stopped = false;                         // cancelled, or a lines event could not be sent
  std::optional<kube::ClientError> read_error;  // the body failed before its end
};

/// Reads the body to its end, each read taking what has arrived, sending a batch at once when
/// it holds 200 lines, 1 MiB or a piece of a longer line, and a smaller one at most 100 ms
/// after its first line. The reads, the one flush timer and the wait for the cancel flag share one strand; the cancel
/// flag wins over a due flush and a finished read, and lines not sent by then are dropped.
boost::asio::awaitable<PumpEnd> pump(std::shared_ptr<kube::TextStream> body, runtime::StopToken cancel,
                                     dispatcher::Channel& channel);

}  // namespace quelmar::resource_explorer::logs
