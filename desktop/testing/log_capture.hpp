/// Records the log lines of one target from construction on, for tests that check what was
/// logged and how often. Test code only.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "log/log.hpp"

namespace quelmar::test_support {

struct LogLine {
  log::Level level;
  std::string message;
};

/// Records the lines of one target from construction on.
class LogCapture {
 public:
  explicit LogCapture(std::string target) : m_target(std::move(target)) {
    log::set_max_level(log::Level::debug);
    log::add_callback_sink([this](const log::Record& r) { return r.target == m_target; },
                           [this](const log::Record& r, const std::string&) {
                             std::lock_guard g(m_lock);
                             m_lines.push_back({r.level, std::string(r.message)});
                           });
  }
  ~LogCapture() { log::remove_all_sinks(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::vector<LogLine> lines() const {
    std::lock_guard g(m_lock);
    return m_lines;
  }
  /// How often `message` was logged at `level`.
  [[nodiscard]] int count(log::Level level, const std::string& message) const {
    std::lock_guard g(m_lock);
    int n = 0;
    for (const auto& l : m_lines) n += (l.level == level && l.message == message) ? 1 : 0;
    return n;
  }
  [[nodiscard]] int count(const std::string& message) const {
    std::lock_guard g(m_lock);
    int n = 0;
    for (const auto& l : m_lines) n += l.message == message ? 1 : 0;
    return n;
  }
  void clear() {
    std::lock_guard g(m_lock);
    m_lines.clear();
  }

 private:
  std::string m_target;
  mutable std::mutex m_lock;
  std::vector<LogLine> m_lines;
};

}  // namespace quelmar::test_support
