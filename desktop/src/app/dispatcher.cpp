/*
 * Turns a call from the front end into an answer. Dispatch checks the name against the catalogue,
 * parses the arguments, finds the handler in the registry and runs it at once or as a coroutine;
 * the result, or a general error when the handler throws, goes to the responder. Handlers must be
 * registered before their command is dispatched. Argument strings are overwritten when the
 * invocation that holds them is destroyed.
 */
#include "app/dispatcher.hpp"

#include <array>
#include <cstring>
#include <exception>
#include <vector>

#include <openssl/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "log/log.hpp"

namespace quelmar::dispatcher {
namespace {

/// Each byte's decimal text followed by a comma, and its length.
struct ByteText {
  // Just enough for the longest text, "255,". There is no terminator, so the text is only usable
  // together with its size.
  std::array<char, 4> text;
  std::uint8_t size;
};
// Made once, at the first call: 7 is stored as "7," with size 2, and 200 as "200," with size 4.
const std::array<ByteText, 256>& byte_texts() {
  static const std::array<ByteText, 256> table = [] {
    std::array<ByteText, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
      const std::string s = std::to_string(b) + ",";
      std::memcpy(t[b].text.data(), s.data(), s.size());
      t[b].size = static_cast<std::uint8_t>(s.size());
    }
    return t;
  }();
  return table;
}

constexpr std::string_view log_target = "quelmar_ide_lib::dispatcher";

// Arguments can carry secrets (proxy passwords, header values): their text is overwritten
// once the command is done with them. A loop over an explicit stack, so that no nesting
// depth can exhaust the thread's stack.
void wipe_strings(nlohmann::json& root) {
  std::vector<nlohmann::json*> pending{&root};
  while (!pending.empty()) {
    nlohmann::json& value = *pending.back();
    pending.pop_back();
    if (value.is_string()) {
      auto& text = value.get_ref<std::string&>();
      // Unlike a plain memset before a release, this call is not removed by the optimiser.
      OPENSSL_cleanse(text.data(), text.size());
    } else if (value.is_structured()) {
      for (auto& item : value) pending.push_back(&item);
    }
  }
}

// The exception's text goes to the log only; the front end gets a general message that names the
// command.
Answer fault(std::string_view command, const char* what) {
  log::error(log_target, "Command {} failed with an unexpected fault: {}", command, what);
  return Answer::error(QuelmarError::other("Command " + std::string(command) + " failed unexpectedly"));
}

}  // namespace

// Adds the bytes as a number array in the last field of an object, writing text directly instead
// of building a JSON value per byte. {"id":1} with key data and bytes 7 and 200 becomes
// {"id":1,"data":[7,200]}. The key is copied as it stands, so it must not need escaping.
std::string with_byte_array(std::string_view fields_json, std::string_view key, std::span<const unsigned char> bytes) {
  const auto& texts = byte_texts();
  while (!fields_json.empty() && fields_json.back() != '}') fields_json.remove_suffix(1);
  if (!fields_json.empty()) fields_json.remove_suffix(1);
  // An object without fields must not get a comma before the new one, or the result would be
  // invalid JSON.
  const bool first = fields_json.find_last_not_of(" \t\r\n") == 0;  // only the opening brace
  std::string p;
  // At most four characters per byte, and the 8 covers the seven punctuation characters added
  // around them, so the string does not grow again.
  p.reserve(fields_json.size() + key.size() + bytes.size() * 4 + 8);
  p += fields_json;
  if (!first) p += ',';
  p += '"';
  p += key;
  p += "\":[";
  std::size_t at = p.size();
  p.resize(at + bytes.size() * 4);
  char* out = p.data() + at;
  for (const unsigned char b : bytes) {
    const ByteText& t = texts[b];
    std::memcpy(out, t.text.data(), 4);  // the buffer has room for four; only `size` count
    out += t.size;
  }
  // Without bytes there is no comma, and stepping back would cut off the opening bracket.
  if (!bytes.empty()) --out;  // the last comma
  // Drops the unused room: bytes 7 and 200 reserve 8 characters and use 5.
  p.resize(static_cast<std::size_t>(out - p.data()));
  p += "]}";
  return p;
}

Invocation::~Invocation() {
  wipe_strings(args);
}

std::string missing_key_message(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::string unknown_command_message(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

std::string state_not_managed_message(std::string_view field, std::string_view command) {
  return "state not managed for field `" + std::string(field) + "` on command `" + std::string(command) +
         "`; it must be registered before the command is used";
}

Result<std::shared_ptr<Channel>> channel_arg(const Invocation& inv, std::string_view key) {
  auto it = inv.args.find(key);
  if (it == inv.args.end()) return fail(QuelmarError::other(missing_key_message(inv.command, key)));
  // A value that is not an object gets the end iterator, which the next condition rejects before
  // it is read.
  const auto id_it = it->is_object() ? it->find(channel_key) : it->end();
  // Negative and fractional ids are not unsigned numbers. The range test comes before the cast, so
  // 4294967296 is refused instead of turning into channel 0.
  if (!it->is_object() || id_it == it->end() || !id_it->is_number_unsigned() ||
      id_it->get<std::uint64_t>() > UINT32_MAX || inv.site == nullptr) {
    return fail(QuelmarError::other(invalid_args_message(key, inv.command, "expected a channel")));
  }
  return inv.site->channel(static_cast<std::uint32_t>(id_it->get<std::uint64_t>()));
}

Result<void> Registry::add(CommandDesc desc) {
  const auto mode = commands::mode_of(desc.name);
  if (!mode) return fail(QuelmarError::other("Command " + std::string(desc.name) + " is not in the catalogue"));
  if (*mode != desc.mode) {
    return fail(QuelmarError::other("Command " + std::string(desc.name) + " is registered with the wrong mode"));
  }
  if ((desc.mode == commands::Mode::sync && !desc.sync) || (desc.mode == commands::Mode::async && !desc.async)) {
    return fail(QuelmarError::other("Command " + std::string(desc.name) + " has no handler"));
  }
  // Copied first, because desc is moved away below while the key and the error text still need the
  // name.
  const std::string name(desc.name);
  // emplace does not overwrite, so after a duplicate the first handler stays in place.
  if (!m_commands.emplace(name, std::move(desc)).second) {
    return fail(QuelmarError::other("Command " + name + " is registered twice"));
  }
  return {};
}

Result<void> Registry::add_all(std::vector<CommandDesc> descs) {
  for (auto& d : descs) {
    // Stops at the first refusal; the commands added before it stay registered.
    if (auto r = add(std::move(d)); !r) return r;
  }
  return {};
}

const CommandDesc* Registry::find(std::string_view name) const {
  auto it = m_commands.find(name);
  return it == m_commands.end() ? nullptr : &it->second;
}

std::vector<std::string_view> Registry::names() const {
  std::vector<std::string_view> out;
  for (const auto& [name, desc] : m_commands) out.push_back(desc.name);
  return out;
}

bool Dispatcher::dispatch(std::string command, std::string_view args_json, InvocationSite& site, Responder respond) {
  const auto mode = commands::mode_of(command);
  // The responder has not been called here, so answering an unknown command is left to the caller.
  if (!mode) return false;

  Invocation inv;
  inv.command = std::move(command);
  inv.app = &m_app;
  // Only pointers are kept, so for an async command the site and the application state must
  // outlive the task, not just this call.
  inv.site = &site;
  auto parsed = json::parse_arguments(args_json.empty() ? std::string_view("{}") : args_json);
  if (!parsed) {
    respond(Answer::error(
        QuelmarError::other("invalid args for command `" + inv.command + "`: " + parsed.error().message)));
    return true;
  }
  inv.args = std::move(parsed->values);
  inv.broken = std::move(parsed->broken);

  const CommandDesc* desc = m_registry.find(inv.command);
  // The name is in the catalogue but has no handler, which gets its own message, apart from that
  // for an unknown command.
  if (desc == nullptr) {
    respond(Answer::error(QuelmarError::other("Command " + inv.command + " is not available in this build")));
    return true;
  }

  if (desc->mode == commands::Mode::sync) {
    Answer a;
    try {
      a = desc->sync(inv);
    } catch (const std::exception& ex) {
      a = fault(inv.command, ex.what());
    } catch (...) {
      a = fault(inv.command, "unknown exception");
    }
    // Outside the try block, so an exception from the responder is not taken for a handler's fault
    // and answered a second time.
    respond(std::move(a));
    return true;
  }

  // Each task on a strand of its own: its races and their cancellation then never run in
  // parallel with each other.
  auto handler = desc->async;
  // This call returns before the handler finishes, so the handler is copied and the invocation and
  // responder are moved into the coroutine.
  boost::asio::co_spawn(
      boost::asio::make_strand(m_executor),
      [handler, inv = std::move(inv), respond = std::move(respond)]() mutable -> boost::asio::awaitable<void> {
        Answer a;
        // The invocation is moved into the handler below, and the fault messages still need the
        // name afterwards.
        const std::string name = inv.command;
        try {
          // The task is made in a statement of its own: g++ 12 destroys temporaries of a
          // co_await statement twice.
          auto task = handler(std::move(inv));
          a = co_await std::move(task);
        } catch (const std::exception& ex) {
          a = fault(name, ex.what());
        } catch (...) {
          a = fault(name, "unknown exception");
        }
        respond(std::move(a));
      },
      boost::asio::detached);
  // True means the command was accepted; for an async one the answer follows from the task.
  return true;
}

}  // namespace quelmar::dispatcher
