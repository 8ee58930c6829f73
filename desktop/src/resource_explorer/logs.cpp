#include "resource_explorer/logs.hpp"

#include <algorithm>
#include <exception>
#include <iterator>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "json/json.hpp"
#include "rbac/rbac_operation.hpp"
#include "runtime/asio.hpp"

namespace quelmar::resource_explorer::logs {

bool valid_stream_id(std::string_view id) noexcept { return rbac_operation::valid_request_id(id); }

LogStreamGuard::~LogStreamGuard() {
  if (m_registry == nullptr) return;
  std::lock_guard lock(m_registry->m_mutex);
  m_registry->m_open.erase(m_id);
}

Result<std::optional<LogStreamGuard>> LogStreamRegistry::register_stream(std::string_view id) {
  if (!valid_stream_id(id)) return fail(QuelmarError::other(std::string(invalid_stream_id_message)));
  std::lock_guard lock(m_mutex);
  if (auto early = std::find(m_early.begin(), m_early.end(), id); early != m_early.end()) {
    m_early.erase(early);
    return std::optional<LogStreamGuard>{};
  }
  if (m_open.contains(std::string(id))) return fail(QuelmarError::other(std::string(duplicate_stream_message)));
  if (m_open.size() >= max_open_streams) return fail(QuelmarError::other(std::string(too_many_streams_message)));
  runtime::StopSource source;
  m_open.emplace(std::string(id), source);
  return std::optional<LogStreamGuard>{LogStreamGuard(std::string(id), this, source.token())};
}

Result<void> LogStreamRegistry::cancel(std::string_view id) {
  if (!valid_stream_id(id)) return fail(QuelmarError::other(std::string(invalid_stream_id_message)));
  std::lock_guard lock(m_mutex);
  if (auto it = m_open.find(std::string(id)); it != m_open.end()) {
    it->second.request_stop();
    return {};
  }
  if (std::find(m_early.begin(), m_early.end(), id) != m_early.end()) return {};
  if (m_early.size() >= max_early_cancels) m_early.pop_front();
  m_early.emplace_back(id);
  return {};
}

std::size_t LogStreamRegistry::remembered_cancels() const {
  std::lock_guard lock(m_mutex);
  return m_early.size();
}

Result<void> cancel_pod_log_stream(LogStreamRegistry& registry, std::string_view id) { return registry.cancel(id); }

namespace {

std::string finished_line(std::string bytes) {
  if (!bytes.empty() && bytes.back() == '\r') bytes.pop_back();
  return lossy_utf8(bytes);
}

}  // namespace

std::vector<std::string> LineSplitter::push(std::string_view chunk) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (auto lf = chunk.find('\n'); lf != std::string_view::npos; lf = chunk.find('\n', start)) {
    m_buffer.append(chunk.substr(start, lf - start));
    lines.push_back(finished_line(std::exchange(m_buffer, std::string())));
    start = lf + 1;
  }
  m_buffer.append(chunk.substr(start));
  if (m_buffer.size() >= max_line_bytes) lines.push_back(finished_line(std::exchange(m_buffer, std::string())));
  return lines;
}

std::optional<std::string> LineSplitter::finish() {
  if (m_buffer.empty()) return std::nullopt;
  return finished_line(std::exchange(m_buffer, std::string()));
}

// ---- the reading loop ----------------------------------------------------------------------

std::string lines_event(const std::vector<std::string>& lines) {
  nlohmann::ordered_json event = nlohmann::ordered_json::object();
  event["type"] = "lines";
  event["lines"] = lines;
  return json::dump_compact(event);
}

std::string ended_event(std::string_view reason) {
  nlohmann::ordered_json event = nlohmann::ordered_json::object();
  event["type"] = "ended";
  event["reason"] = std::string(reason);
  return json::dump_compact(event);
}

bool flush(std::vector<std::string>& batch, dispatcher::Channel& channel) {
  if (batch.empty()) return true;
  const std::vector<std::string> lines = std::exchange(batch, std::vector<std::string>());
  return channel.send_json(lines_event(lines));
}

namespace {

using Clock = std::chrono::steady_clock;
using Piece = kube::KubeCallResult<std::optional<std::string>>;

// One read of the body, run beside the loop: waiting for a flush must not abandon a read
// that has already taken bytes off the connection.
struct PendingRead {
  std::optional<Piece> result;
  runtime::StopSource done;  // raised once `result` is set
  asio::cancellation_signal stop;
};

asio::awaitable<void> read_once(std::shared_ptr<kube::TextStream> body, std::shared_ptr<PendingRead> read) {
  Piece piece = co_await body->next();
  read->result = std::move(piece);
}

std::shared_ptr<PendingRead> start_read(const asio::any_io_executor& executor, std::shared_ptr<kube::TextStream> body) {
  auto read = std::make_shared<PendingRead>();
  auto finished = [read](const std::exception_ptr& failure) {
    if (failure && !read->result) {
      kube::ClientError stopped;
      stopped.kind = kube::ClientError::Kind::cancelled;
      stopped.text = "the read was stopped";
      read->result = Piece(tl::unexpected(std::move(stopped)));
    }
    read->done.request_stop();
  };
  asio::co_spawn(executor, read_once(std::move(body), read), asio::bind_cancellation_slot(read->stop.slot(), finished));
  return read;
}

// Stops a read still in flight and waits until it has let go of the body.
asio::awaitable<void> abandon(const std::shared_ptr<PendingRead>& read) {
  if (!read || read->done.stop_requested()) co_return;
  read->stop.emit(asio::cancellation_type::terminal);
  co_await read->done.token().wait();
}

asio::awaitable<void> sleep_until(Clock::time_point when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  auto [ec] = co_await timer.async_wait(runtime::use_nothrow);
  if (ec) throw boost::system::system_error(ec);
}

// Sends the first 200 lines while the batch holds that many; false when a send failed.
bool send_full_batches(std::vector<std::string>& batch, dispatcher::Channel& channel,
                       std::optional<Clock::time_point>& deadline) {
  std::size_t sent = 0;
  bool ok = true;
  while (batch.size() - sent >= batch_lines) {
    const auto first = batch.begin() + static_cast<std::ptrdiff_t>(sent);
    const std::vector<std::string> lines(std::make_move_iterator(first),
                                         std::make_move_iterator(first + static_cast<std::ptrdiff_t>(batch_lines)));
    sent += batch_lines;
    if (!channel.send_json(lines_event(lines))) {
      ok = false;
      break;
    }
    deadline.reset();
  }
  batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(sent));
  return ok;
}

}  // namespace

asio::awaitable<PumpEnd> pump(std::shared_ptr<kube::TextStream> body, runtime::StopToken cancel,
                              dispatcher::Channel& channel) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  LineSplitter splitter;
  std::vector<std::string> batch;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<PendingRead> read;
  std::string held;  // the part of a piece past the read size, read next
  std::size_t held_at = 0;

  auto finish = [&](std::optional<kube::ClientError> error) {
    if (auto last = splitter.finish()) batch.push_back(std::move(*last));
    return PumpEnd{!flush(batch, channel), std::move(error)};
  };

  for (;;) {
    if (cancel.stop_requested()) {
      co_await abandon(read);
      co_return PumpEnd{true, std::nullopt};
    }
    if (deadline && Clock::now() >= *deadline) {
      deadline.reset();
      if (!flush(batch, channel)) {
        co_await abandon(read);
        co_return PumpEnd{true, std::nullopt};
      }
      continue;
    }
    std::string_view bytes;
    if (held_at < held.size()) {
      bytes = std::string_view(held).substr(held_at, read_size);
      held_at += bytes.size();
    } else {
      if (!read) read = start_read(executor, body);
      if (!read->done.stop_requested()) {
        auto read_done = read->done.token();
        if (deadline) {
          co_await (cancel.wait() || read_done.wait() || sleep_until(*deadline));
        } else {
          co_await (cancel.wait() || read_done.wait());
        }
        continue;  // look again, in order: cancel, deadline, read
      }
      Piece piece = std::move(*read->result);
      read.reset();
      if (!piece) co_return finish(std::move(piece.error()));
      if (!*piece) co_return finish(std::nullopt);
      held = std::move(**piece);
      held_at = 0;
      if (held.empty()) continue;
      bytes = std::string_view(held).substr(0, read_size);
      held_at = bytes.size();
    }
    for (auto& line : splitter.push(bytes)) batch.push_back(std::move(line));
    if (!send_full_batches(batch, channel, deadline)) {
      co_await abandon(read);
      co_return PumpEnd{true, std::nullopt};
    }
    if (!batch.empty() && !deadline) deadline = Clock::now() + flush_delay;
  }
}

}  // namespace quelmar::resource_explorer::logs
