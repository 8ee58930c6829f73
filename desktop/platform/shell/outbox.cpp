#include "shell/outbox.hpp"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

namespace quelmar::shell {

// Entries are JavaScript array literals: [0, id, ok, value] a reply, [1, name, payload] an
// event, [2, channel, message] a channel message, [3, name, fields, key, base64] an event whose
// payload is `fields` with the decoded bytes under `key`. JSON text is a valid literal.

namespace {
std::string json_text(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

std::uint64_t Outbox::page() const {
  std::lock_guard g(m_lock);
  return m_page;
}

std::uint64_t Outbox::begin_page() {
  std::lock_guard g(m_lock);
  m_queue.clear();
  m_queued_bytes = 0;
  return ++m_page;
}

void Outbox::reply(std::uint64_t page, std::uint64_t call_id, bool ok, std::string_view json) {
  std::string e;
  e.reserve(json.size() + 32);
  e += "[0,";
  e += std::to_string(call_id);
  e += ok ? ",true," : ",false,";
  e += json;
  e += ']';
  push(std::move(e), page);
}

void Outbox::event(std::string_view name, std::string_view payload_json) {
  std::string e = "[1,";
  e += json_text(name);
  e += ',';
  e += payload_json;
  e += ']';
  push(std::move(e));
}

void Outbox::bytes_event(std::string_view name, std::string_view fields_json, std::string_view key,
                         std::span<const unsigned char> bytes) {
  const std::string name_text = json_text(name);
  const std::string key_text = json_text(key);
  std::string e;
  e.reserve(name_text.size() + fields_json.size() + key_text.size() + 4 * ((bytes.size() + 2) / 3) + 16);
  e += "[3,";
  e += name_text;
  e += ',';
  e += fields_json;
  e += ',';
  e += key_text;
  e += ",\"";
  const std::size_t at = e.size();
  e.resize(at + 4 * ((bytes.size() + 2) / 3) + 1);  // the encoder writes a closing NUL
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(e.data() + at), bytes.data(), static_cast<int>(bytes.size()));
  e.resize(at + static_cast<std::size_t>(n));
  e += "\"]";
  push(std::move(e));
}

bool Outbox::channel_message(std::uint64_t page, std::uint32_t channel, std::string_view json) {
  std::string e;
  e.reserve(json.size() + 24);
  e += "[2,";
  e += std::to_string(channel);
  e += ',';
  e += json;
  e += ']';
  return push(std::move(e), page);
}

std::size_t Outbox::queued_bytes() const {
  std::lock_guard g(m_lock);
  return m_queued_bytes;
}

bool Outbox::push(std::string entry, std::uint64_t page) {
  bool was_empty = false;
  {
    std::lock_guard g(m_lock);
    if (page != 0 && page != m_page) return false;
    was_empty = m_queue.empty();
    m_queued_bytes += entry.size() + 1;
    m_queue.push_back(std::move(entry));
  }
  if (was_empty && m_wake) m_wake();
  return true;
}

void Outbox::drain(const std::function<void(std::string script)>& evaluate) {
  std::vector<std::string> batch;
  std::size_t bytes = 0;
  {
    std::lock_guard g(m_lock);
    batch.swap(m_queue);
    bytes = m_queued_bytes;
    m_queued_bytes = 0;
  }
  if (batch.empty()) return;
  std::string script;
  script.reserve(bytes + deliver_function.size() + 8);
  script += deliver_function;
  script += "([";
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i != 0) script += ',';
    script += batch[i];
  }
  script += "]);";
  evaluate(std::move(script));
}

}  // namespace quelmar::shell
