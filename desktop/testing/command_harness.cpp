/*
 * Runs commands through a real dispatcher and runtime for tests, and records what they emit.
 * invoke blocks the calling thread until the command answers, while the harness also serves as the
 * dispatcher's source of channels and receiver of events. Those records are filled by running
 * commands and read by the test, so they are accessed under locks.
 */
#include "testing/command_harness.hpp"

#include <future>

namespace quelmar::test_support {

using dispatcher::Answer;
using dispatcher::Channel;
using dispatcher::Registry;
using dispatcher::unknown_command_message;

// After close(), send returns false and records nothing; messages received earlier stay readable.
class Harness::RecordingChannel : public Channel {
 public:
  bool send(const nlohmann::json& message) override {
    std::lock_guard g(m_lock);
    if (m_closed) return false;
    m_messages.push_back(message);
    return true;
  }
  void close() {
    std::lock_guard g(m_lock);
    m_closed = true;
  }
  std::vector<nlohmann::json> messages() const {
    std::lock_guard g(m_lock);
    return m_messages;
  }

 private:
  mutable std::mutex m_lock;
  bool m_closed = false;
  std::vector<nlohmann::json> m_messages;
};

Harness::Harness(const Registry& registry, unsigned worker_threads)
    : m_runtime(runtime::RuntimeOptions{worker_threads, runtime::default_blocking_threads}),
      m_dispatcher(registry, *this, m_runtime.context().get_executor()) {
  m_runtime.start();
}

Harness::~Harness() {
  m_runtime.stop();
  m_runtime.join();
}

Answer Harness::invoke(std::string command, std::string_view args_json) {
  // Shared with the answer callback, so the promise stays alive for as long as the callback does,
  // whichever side finishes first.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answer = promise->get_future();
  // Copied before `command` is moved, because the error text for an unknown command still needs
  // the name.
  const std::string name = command;
  if (!m_dispatcher.dispatch(std::move(command), args_json, *this,
                             [promise](Answer a) { promise->set_value(std::move(a)); })) {
    return Answer::error(QuelmarError::other(unknown_command_message(name)));
  }
  return answer.get();
}

std::vector<nlohmann::json> Harness::channel_messages(std::uint32_t id) const {
  std::lock_guard g(m_lock);
  auto it = m_channels.find(id);
  return it == m_channels.end() ? std::vector<nlohmann::json>{} : it->second->messages();
}

void Harness::close_channel(std::uint32_t id) {
  // The cast holds because channel() creates nothing but RecordingChannel objects. Closing an id
  // not seen before creates its channel already closed.
  auto ch = std::static_pointer_cast<RecordingChannel>(channel(id));
  ch->close();
}

std::vector<std::pair<std::string, nlohmann::json>> Harness::events() const {
  std::lock_guard g(m_lock);
  return m_events;
}

void Harness::emit(std::string_view event, const nlohmann::json& payload) {
  std::lock_guard g(m_lock);
  m_events.emplace_back(std::string(event), payload);
}

std::shared_ptr<Channel> Harness::channel(std::uint32_t id) {
  std::lock_guard g(m_lock);
  // Indexing inserts an empty slot for a new id, filled on first use, so later calls with that id
  // get the same channel.
  auto& slot = m_channels[id];
  if (!slot) slot = std::make_shared<RecordingChannel>();
  return slot;
}

}  // namespace quelmar::test_support
