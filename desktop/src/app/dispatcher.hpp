/// The command dispatcher: binds handlers to the catalogued command names, decodes
/// arguments with the strict JSON reader, runs synchronous commands on the calling (main)
/// thread in arrival order and every other one as a task on the async runtime, and answers
/// each invocation exactly once. It never logs arguments or results: they carry secrets.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/commands.hpp"
#include "app/error.hpp"
#include "json/json.hpp"
#include "json/nlohmann.hpp"

namespace quelmar::dispatcher {

/// One answer: the command's JSON result, or its failure in wire form.
struct Answer {
  bool ok = true;
  std::string json = "null";

  static Answer null() { return {}; }
  static Answer value(const nlohmann::json& v) { return {true, json::dump_compact(v)}; }
  static Answer value(const nlohmann::ordered_json& v) { return {true, json::dump_compact(v)}; }
  static Answer error(const QuelmarError& e) { return {false, e.wire_json()}; }
  /// A failure of another shape (already JSON text), such as the settings transaction object.
  static Answer raw_error(std::string wire_json) { return {false, std::move(wire_json)}; }
};

/// A channel the page passed as an argument; messages reach it in order.
class Channel {
 public:
  virtual ~Channel() = default;
  /// False when the page side is gone.
  virtual bool send(const nlohmann::json& message) = 0;
  /// `message_json` is one JSON text, sent as written (for messages with a fixed key order).
  virtual bool send_json(std::string message_json) { return send(nlohmann::json::parse(message_json)); }
};

/// `fields_json` (one JSON object) with `"key":[b,b,...]` appended as its last member.
std::string with_byte_array(std::string_view fields_json, std::string_view key, std::span<const unsigned char> bytes);

/// What the application gives commands: event broadcast to the page (more as the shell grows).
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  /// `payload_json` is one JSON text, sent as written (for payloads with a fixed key order
  /// or too many to build as values).
  virtual void emit_json(std::string_view event, std::string payload_json) {
    emit(event, nlohmann::json::parse(payload_json));
  }
  /// The JSON object `fields_json` with `bytes` added as its last key `key`, an array of
  /// integers 0 to 255. A page may be handed the bytes in a more compact form that its bridge
  /// turns back into that list; this writes the JSON array.
  virtual void emit_with_bytes(std::string_view event, std::string_view fields_json, std::string_view key,
                               std::span<const unsigned char> bytes) {
    emit_json(event, with_byte_array(fields_json, key, bytes));
  }
  /// The bytes sent and not yet delivered to the page (0 when unknown).
  [[nodiscard]] virtual std::size_t event_backlog_bytes() const { return 0; }
};

/// The side an invocation came from (the page's bridge, or the test harness).
class InvocationSite {
 public:
  virtual ~InvocationSite() = default;
  virtual std::shared_ptr<Channel> channel(std::uint32_t id) = 0;
};

/// One command call. Its arguments' text is overwritten when it is destroyed: they can
/// carry secrets.
struct Invocation {
  Invocation() = default;
  Invocation(const Invocation&) = default;
  Invocation(Invocation&&) noexcept = default;
  Invocation& operator=(const Invocation&) = default;
  Invocation& operator=(Invocation&&) noexcept = default;
  ~Invocation();

  std::string command;
  nlohmann::json args = nlohmann::json::object();
  /// Arguments that hold a duplicate key, with the reader's text.
  std::map<std::string, json::Error> broken;
  AppHandle* app = nullptr;
  InvocationSite* site = nullptr;
};

std::string missing_key_message(std::string_view command, std::string_view key);
std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view reason);
std::string unknown_command_message(std::string_view command);
std::string state_not_managed_message(std::string_view field, std::string_view command);
/// The key that marks a channel argument: {"__quelmarChannel": id}.
inline constexpr std::string_view channel_key = "__quelmarChannel";

/// A required argument: "command {} missing required key {}" when absent (null counts as
/// present and must decode), "invalid args `{}` for command `{}`: {}" when it does not decode.
template <class T>
Result<T> arg(const Invocation& inv, std::string_view key) {
  if (auto b = inv.broken.find(std::string(key)); b != inv.broken.end()) {
    return fail(QuelmarError::other(invalid_args_message(key, inv.command, b->second.message)));
  }
  auto it = inv.args.find(key);
  if (it == inv.args.end()) return fail(QuelmarError::other(missing_key_message(inv.command, key)));
  auto decoded = json::decode<T>(*it);
  if (!decoded) return fail(QuelmarError::other(invalid_args_message(key, inv.command, decoded.error().message)));
  return std::move(*decoded);
}

/// An optional argument: absent or null gives nullopt.
template <class T>
Result<std::optional<T>> optional_arg(const Invocation& inv, std::string_view key) {
  if (auto b = inv.broken.find(std::string(key)); b != inv.broken.end()) {
    return fail(QuelmarError::other(invalid_args_message(key, inv.command, b->second.message)));
  }
  auto it = inv.args.find(key);
  if (it == inv.args.end() || it->is_null()) return std::optional<T>{};
  auto decoded = json::decode<T>(*it);
  if (!decoded) return fail(QuelmarError::other(invalid_args_message(key, inv.command, decoded.error().message)));
  return std::optional<T>{std::move(*decoded)};
}

Result<std::shared_ptr<Channel>> channel_arg(const Invocation& inv, std::string_view key);

/// A state that comes to exist after the command tables are built (the kubeconfig watcher
/// starts in the start-up hook). Commands bind the holder; until it is set they answer
/// "state not managed ..." naming `field`. Set once, read from any thread.
template <class T>
class LateState {
 public:
  void set(T* state) noexcept { m_state.store(state); }
  [[nodiscard]] T* get() const noexcept { return m_state.load(); }
  Result<std::reference_wrapper<T>> require(const Invocation& inv, std::string_view field) const {
    T* s = m_state.load();
    if (s == nullptr) return fail(QuelmarError::other(state_not_managed_message(field, inv.command)));
    return std::ref(*s);
  }

 private:
  std::atomic<T*> m_state{nullptr};
};

using SyncHandler = std::function<Answer(const Invocation&)>;
using AsyncHandler = std::function<boost::asio::awaitable<Answer>(Invocation)>;

struct CommandDesc {
  std::string_view name;
  commands::Mode mode;
  SyncHandler sync;
  AsyncHandler async;
};

inline CommandDesc sync_command(std::string_view name, SyncHandler fn) {
  return {name, commands::Mode::sync, std::move(fn), nullptr};
}
inline CommandDesc async_command(std::string_view name, AsyncHandler fn) {
  return {name, commands::Mode::async, nullptr, std::move(fn)};
}

/// Turns a command's Result into its answer.
template <class T>
Answer answer(const Result<T>& r) {
  if (!r) return Answer::error(r.error());
  if constexpr (std::is_void_v<T>) {
    return Answer::null();
  } else {
    return Answer::value(*r);
  }
}

/// The bound handlers. Registering a name twice, a name outside the catalogue, or a name
/// with the wrong mode is refused.
class Registry {
 public:
  Result<void> add(CommandDesc desc);
  Result<void> add_all(std::vector<CommandDesc> descs);
  [[nodiscard]] const CommandDesc* find(std::string_view name) const;
  [[nodiscard]] std::vector<std::string_view> names() const;

 private:
  std::map<std::string, CommandDesc, std::less<>> m_commands;
};

using Responder = std::function<void(Answer)>;

class Dispatcher {
 public:
  Dispatcher(const Registry& registry, AppHandle& app, boost::asio::any_io_executor async_executor)
      : m_registry(registry), m_app(app), m_executor(std::move(async_executor)) {}

  /// Returns false (and answers nothing) when the name is not a catalogued command; the
  /// caller then answers with `unknown_command_message`. Otherwise `respond` is called
  /// exactly once: before returning for synchronous commands, from a runtime thread for the
  /// others.
  bool dispatch(std::string command, std::string_view args_json, InvocationSite& site, Responder respond);

 private:
  const Registry& m_registry;
  AppHandle& m_app;
  boost::asio::any_io_executor m_executor;
};

}  // namespace quelmar::dispatcher
