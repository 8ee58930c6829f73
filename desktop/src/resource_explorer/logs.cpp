/*
 * Turns a followed log body into JSON line events on a channel, and keeps the table through which
 * a stream can be cancelled by id. Chunks go through a line splitter into a batch that is built
 * directly as event text. pump starts three coroutines on one strand: the reads, a flush timer and
 * a cancel watcher. They share a PumpState without a lock, because the strand runs one of them at
 * a time. The registry has its own mutex, and its guards carry the kind of stop token that pump
 * waits on.
 */
#include "resource_explorer/logs.hpp"

#include <algorithm>
#include <exception>
#include <iterator>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "base/utf8.hpp"
#include "json/json.hpp"
#include "json/nlohmann.hpp"
#include "kubernetes/cluster_operation.hpp"
#include "runtime/asio.hpp"

namespace quelmar::resource_explorer::logs {

bool valid_stream_id(std::string_view id) noexcept {
  return cluster_operation::valid_request_id(id);
}

// A moved-from guard has a null registry and does nothing, so the id is erased once, by the last
// holder. The pointer is raw: the registry must outlive its guards.
LogStreamGuard::~LogStreamGuard() {
  if (m_registry == nullptr) return;
  std::lock_guard lock(m_registry->m_mutex);
  m_registry->m_open.erase(m_id);
}

Result<std::optional<LogStreamGuard>> LogStreamRegistry::register_stream(std::string_view id) {
  if (!valid_stream_id(id)) return fail(QuelmarError::other(std::string(invalid_stream_id_message)));
  std::lock_guard lock(m_mutex);
  // Looked up before the duplicate and limit checks, so an early cancel is used up even when 32
  // streams are open. The empty optional is a success, and a second registration of the same id
  // opens normally.
  if (auto early = std::find(m_early.begin(), m_early.end(), id); early != m_early.end()) {
    m_early.erase(early);
    return std::optional<LogStreamGuard>{};
  }
  if (m_open.contains(std::string(id))) return fail(QuelmarError::other(std::string(duplicate_stream_message)));
  if (m_open.size() >= max_open_streams) return fail(QuelmarError::other(std::string(too_many_streams_message)));
  runtime::StopSource source;
  m_open.emplace(std::string(id), source);
  // The guard is moved into the result while m_mutex is still held. The emptied temporary returns
  // from its destructor before locking; otherwise it would lock the mutex a second time and erase
  // the new entry.
  return std::optional<LogStreamGuard>{LogStreamGuard(std::string(id), this, source.token())};
}

Result<void> LogStreamRegistry::cancel(std::string_view id) {
  if (!valid_stream_id(id)) return fail(QuelmarError::other(std::string(invalid_stream_id_message)));
  std::lock_guard lock(m_mutex);
  // The entry stays until its guard is destroyed, so cancelling twice just sets the flag again. An
  // open id is not put in m_early, where it would stop a later stream of that name.
  if (auto it = m_open.find(std::string(id)); it != m_open.end()) {
    it->second.request_stop();
    return {};
  }
  if (std::find(m_early.begin(), m_early.end(), id) != m_early.end()) return {};
  // With 64 ids held, the oldest is forgotten, and a stream that registers with it later opens as
  // usual.
  if (m_early.size() >= max_early_cancels) m_early.pop_front();
  m_early.emplace_back(id);
  return {};
}

std::size_t LogStreamRegistry::remembered_cancels() const {
  std::lock_guard lock(m_mutex);
  return m_early.size();
}

Result<void> cancel_pod_log_stream(LogStreamRegistry& registry, std::string_view id) {
  return registry.cancel(id);
}

namespace {

std::string finished_line(std::string bytes) {
  if (!bytes.empty() && bytes.back() == '\r') bytes.pop_back();
  return lossy_utf8(bytes);
}

// Where `bytes` can be cut without splitting a character: before a sequence that the end
// leaves unfinished.
std::size_t character_boundary(std::string_view bytes) {
  const std::size_t size = bytes.size();
  // A UTF-8 sequence has at most four bytes. For a tail of 0xE2 0x82, the first step skips 0x82
  // and the second finds a lead of length 3 with 2 bytes present, so the cut falls before 0xE2.
  for (std::size_t back = 1; back <= 4 && back <= size; ++back) {
    const auto c = static_cast<unsigned char>(bytes[size - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = c < 0x80             ? 1
                               : (c & 0xE0) == 0xC0 ? 2
                               : (c & 0xF0) == 0xE0 ? 3
                               : (c & 0xF8) == 0xF0 ? 4
                                                    : 1;
    return length > back ? size - back : size;
  }
  return size;
}

}  // namespace

// m_buffer carries the unfinished line from call to call. Its size is checked after the last LF,
// so a line that ends inside this chunk goes out whole from here. An LF right after a piece gives
// an empty text with piece false, which ends the long line.
void LineSplitter::push_into(std::string_view chunk, std::vector<SplitLine>& lines) {
  for (auto lf = chunk.find('\n'); lf != std::string_view::npos; lf = chunk.find('\n')) {
    m_buffer.append(chunk.substr(0, lf));
    lines.push_back({finished_line(std::exchange(m_buffer, std::string())), false});
    chunk.remove_prefix(lf + 1);
  }
  m_buffer.append(chunk);
  if (m_buffer.size() < line_piece_bytes) return;
  // Hand over what waits, but an unfinished character or a CR that an LF may follow.
  std::size_t end = character_boundary(m_buffer);
  // If the CR went out now and an LF came next, finished_line could no longer drop it. A CR that
  // no LF follows stays in the buffer and goes out with later text.
  if (end == m_buffer.size() && m_buffer.back() == '\r') --end;
  lines.push_back({lossy_utf8(std::string_view(m_buffer).substr(0, end)), true});
  m_buffer.erase(0, end);
}

std::vector<SplitLine> LineSplitter::push(std::string_view chunk) {
  std::vector<SplitLine> lines;
  push_into(chunk, lines);
  return lines;
}

std::optional<std::string> LineSplitter::finish() {
  if (m_buffer.empty()) return std::nullopt;
  return finished_line(std::exchange(m_buffer, std::string()));
}

// ---- the reading loop ----------------------------------------------------------------------

namespace {

constexpr std::string_view lines_event_head = R"({"type":"lines","lines":[)";
constexpr std::string_view lines_event_tail = "]}";
constexpr std::string_view partial_lines_event_tail = R"(],"partial":true})";

// Appends `text` (valid UTF-8) as a JSON string.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c != 0x7f) continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out.append(text.substr(plain));
  out += '"';
}

}  // namespace

void LinesEvent::add(std::string_view line) {
  m_partial = false;
  if (m_lines == 0) {
    // Guesses that the batch will fill with lines like the first: 100 bytes reserve 20,064, while
    // a very long first line is held to batch_bytes plus 64.
    m_text.reserve(std::min(batch_bytes, line.size() * batch_lines) + 64);
    m_text = lines_event_head;
  } else {
    m_text += ',';
  }
  append_json_string(m_text, line);
  ++m_lines;
}

void LinesEvent::add(const SplitLine& line) {
  add(line.text);
  // Must follow the call above, which clears m_partial.
  m_partial = line.piece;
}

std::string LinesEvent::take() {
  // An empty batch still gives a well-formed event with an empty array, which lines_event needs
  // for an empty vector.
  if (m_lines == 0) m_text = lines_event_head;
  m_text += m_partial ? partial_lines_event_tail : lines_event_tail;
  m_lines = 0;
  m_partial = false;
  return std::exchange(m_text, std::string());
}

std::string lines_event(const std::vector<std::string>& lines) {
  LinesEvent event;
  for (const auto& line : lines) event.add(line);
  return event.take();
}

std::string ended_event(std::string_view reason) {
  nlohmann::ordered_json event = nlohmann::ordered_json::object();
  event["type"] = "ended";
  event["reason"] = std::string(reason);
  return json::dump_compact(event);
}

bool flush(LinesEvent& batch, dispatcher::Channel& channel) {
  if (batch.empty()) return true;
  // take empties the batch before the send, so lines of a failed send are not kept for another
  // try.
  return channel.send_json(batch.take());
}

namespace {

using Clock = std::chrono::steady_clock;
using Piece = kube::KubeCallResult<std::optional<std::string>>;
using Strand = asio::strand<asio::any_io_executor>;

// What the reads, the flush timer and the cancel watcher of one stream share. Touched only
// on the stream's strand.
struct PumpState {
  PumpState(const Strand& strand, dispatcher::Channel& sink, runtime::StopToken flag)
      : timer(strand, Clock::time_point::max()), channel(sink), cancel(std::move(flag)) {}

  [[nodiscard]] bool stopping() const noexcept { return stopped || cancel.stop_requested(); }
  // Sends the batch; a failed send stops the stream.
  bool send() {
    if (!flush(batch, channel)) stopped = true;
    return !stopped;
  }
  // A deadline is never moved once set; the timer is woken only when it would fire later.
  void set_deadline(Clock::time_point when) {
    deadline = when;
    // Moving the expiry wakes the pending wait. Suppose a batch filled early and a new one is due
    // at 130 ms while the timer stands at 100: it fires at 100, finds nothing due and is set to
    // 130 by flush_when_due.
    if (timer.expiry() > when) timer.expires_at(when);
  }
  void stop_read() { read_stop.emit(asio::cancellation_type::terminal); }

  asio::steady_timer timer;  // the one flush timer, reused for every deadline
  dispatcher::Channel& channel;
  runtime::StopToken cancel;
  LinesEvent batch;
  std::optional<Clock::time_point> deadline;
  bool stopped = false;   // cancelled, or a send failed
  bool finished = false;  // the reads are over
  asio::cancellation_signal read_stop;
  asio::cancellation_signal watch_stop;
};

// Sends a partial batch when its deadline passes. Wakes at the timer's expiry, or when the
// timer is set earlier or cancelled; a deadline cleared meanwhile (a full batch went out) is
// no flush.
asio::awaitable<void> flush_when_due(std::shared_ptr<PumpState> state) {
  for (;;) {
    auto [ec] = co_await state->timer.async_wait(runtime::use_nothrow);
    (void)ec;
    // Tested before the channel is touched: this coroutine is detached and may resume after pump
    // has returned, when the channel reference may no longer be valid.
    if (state->finished || state->stopping()) co_return;
    if (state->deadline && Clock::now() >= *state->deadline) {
      state->deadline.reset();
      if (!state->send()) {
        // The read may be waiting for data that does not come, so it has to be interrupted for the
        // stream to end.
        state->stop_read();
        co_return;
      }
    }
    state->timer.expires_at(state->deadline.value_or(Clock::time_point::max()));
  }
}

// Turns the cancel flag, raised from any thread, into a stop of the read in flight.
asio::awaitable<void> watch_cancel(std::shared_ptr<PumpState> state) {
  try {
    co_await state->cancel.wait();
  } catch (const boost::system::system_error&) {
    co_return;  // the reads ended first
  }
  if (state->finished) co_return;
  state->stopped = true;
  state->stop_read();
  state->timer.cancel();
}

asio::awaitable<PumpEnd> read_all(std::shared_ptr<kube::TextStream> body, std::shared_ptr<PumpState> state) {
  // Runs on every way out of read_all, exceptions included. It wakes the timer and the watcher,
  // which would otherwise wait on and keep their shares of the state.
  struct Finish {
    PumpState& s;
    ~Finish() {
      s.finished = true;
      s.timer.cancel();
      s.watch_stop.emit(asio::cancellation_type::terminal);
    }
  } finish_on_exit{*state};
  LineSplitter splitter;
  std::vector<SplitLine> lines;
  // The last line may lack an LF. It is added as a whole line, and what waits is sent even when
  // the body failed.
  const auto finish = [&](std::optional<kube::ClientError> error) {
    if (auto last = splitter.finish()) state->batch.add(*last);
    return PumpEnd{!state->send(), std::move(error)};
  };
  for (;;) {
    if (state->stopping()) co_return PumpEnd{true, std::nullopt};
    Piece piece = co_await body->next();
    if (state->stopping()) co_return PumpEnd{true, std::nullopt};
    // Busy reads can resume ahead of the timer, so the reader sends an overdue batch itself before
    // adding more lines. A set deadline means the batch is not empty.
    if (state->deadline && Clock::now() >= *state->deadline) {
      state->deadline.reset();
      if (!state->send()) co_return PumpEnd{true, std::nullopt};
    }
    if (!piece) co_return finish(std::move(piece.error()));
    if (!*piece) co_return finish(std::nullopt);
    lines.clear();
    splitter.push_into(**piece, lines);
    for (const auto& line : lines) {
      state->batch.add(line);  // a piece fills the batch: it goes out last in its event
      if (state->batch.full()) {
        if (!state->send()) co_return PumpEnd{true, std::nullopt};
        state->deadline.reset();
      }
    }
    // Later lines leave the deadline alone, so the delay counts from the start of the batch and
    // steady small reads cannot postpone it.
    if (!state->batch.empty() && !state->deadline) state->set_deadline(Clock::now() + flush_delay);
  }
}

}  // namespace

asio::awaitable<PumpEnd> pump(std::shared_ptr<kube::TextStream> body, runtime::StopToken cancel,
                              dispatcher::Channel& channel) {
  const Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  auto state = std::make_shared<PumpState>(strand, channel, std::move(cancel));
  asio::co_spawn(strand, watch_cancel(state), asio::bind_cancellation_slot(state->watch_stop.slot(), asio::detached));
  asio::co_spawn(strand, flush_when_due(state), asio::detached);
  try {
    // read_all runs on the strand, where the stop signals are emitted too. A terminal stop
    // surfaces here as a system_error and is reported as stopped, not as a read error.
    co_return co_await asio::co_spawn(strand, read_all(std::move(body), state),
                                      asio::bind_cancellation_slot(state->read_stop.slot(), asio::use_awaitable));
  } catch (const boost::system::system_error&) {
    // a read interrupted by the cancel flag or a failed send
    co_return PumpEnd{true, std::nullopt};
  }
}

}  // namespace quelmar::resource_explorer::logs
