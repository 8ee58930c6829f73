#include "resource_explorer/logs.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "rbac/rbac_operation.hpp"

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

}  // namespace quelmar::resource_explorer::logs
