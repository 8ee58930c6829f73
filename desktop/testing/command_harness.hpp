/// A headless way to invoke registered commands by name with JSON and get the wire answer,
/// without a window: synchronous commands run on the calling thread, the others on the
/// harness's own small runtime. Records channel messages and broadcast events. For tests
/// and tools; one harness per test.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/dispatcher.hpp"
#include "runtime/runtime.hpp"

namespace quelmar::test_support {

class Harness : public dispatcher::AppHandle, public dispatcher::InvocationSite {
 public:
  explicit Harness(const dispatcher::Registry& registry, unsigned worker_threads = 2);
  ~Harness() override;
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  /// Waits for the answer. An unknown name answers like the shell does.
  dispatcher::Answer invoke(std::string command, std::string_view args_json = "{}");

  /// The argument value that passes channel `id` to a command.
  static nlohmann::json channel_value(std::uint32_t id) { return {{std::string(dispatcher::channel_key), id}}; }
  [[nodiscard]] std::vector<nlohmann::json> channel_messages(std::uint32_t id) const;
  /// Makes `send` on channel `id` report failure from now on (the page went away).
  void close_channel(std::uint32_t id);
  [[nodiscard]] std::vector<std::pair<std::string, nlohmann::json>> events() const;

  [[nodiscard]] boost::asio::any_io_executor executor() { return m_runtime.context().get_executor(); }

  void emit(std::string_view event, const nlohmann::json& payload) override;
  std::shared_ptr<dispatcher::Channel> channel(std::uint32_t id) override;

 private:
  class RecordingChannel;

  runtime::Runtime m_runtime;
  dispatcher::Dispatcher m_dispatcher;
  mutable std::mutex m_lock;
  std::map<std::uint32_t, std::shared_ptr<RecordingChannel>> m_channels;
  std::vector<std::pair<std::string, nlohmann::json>> m_events;
};

}  // namespace quelmar::test_support
