/// Helpers shared by the kubeconfig tests: an application handle that records the events
/// the watcher thread broadcasts, beside the common test files helpers. Test code only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/dispatcher.hpp"
#include "json/nlohmann.hpp"
#include "testing/test_support.hpp"

namespace quelmar::test_support {

class RecordingApp : public dispatcher::AppHandle {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override {
    {
      std::lock_guard g(m_lock);
      m_events.emplace_back(std::string(event), payload);
    }
    m_changed.notify_all();
  }

  [[nodiscard]] std::vector<std::string> names() const {
    std::lock_guard g(m_lock);
    std::vector<std::string> out;
    for (const auto& e : m_events) out.push_back(e.first);
    return out;
  }
  [[nodiscard]] std::vector<std::pair<std::string, nlohmann::json>> events() const {
    std::lock_guard g(m_lock);
    return m_events;
  }
  void clear() {
    std::lock_guard g(m_lock);
    m_events.clear();
  }

  /// Waits until at least `count` events arrived, then for `settle` more so that extra
  /// events would show; the event names.
  std::vector<std::string> wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds{5},
                                    std::chrono::milliseconds settle = std::chrono::milliseconds{400}) {
    {
      std::unique_lock g(m_lock);
      m_changed.wait_for(g, timeout, [&] { return m_events.size() >= count; });
    }
    std::this_thread::sleep_for(settle);
    return names();
  }

 private:
  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::pair<std::string, nlohmann::json>> m_events;
};

}  // namespace quelmar::test_support
