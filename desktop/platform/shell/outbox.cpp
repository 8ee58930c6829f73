#include "shell/outbox.hpp"

#include <openssl/evp.h>

#include "json/nlohmann.hpp"

namespace quelmar::shell {

// Entries are JavaScript array literals: [0, id, ok, value] a reply, [1, name, payload] an
// event, [2, channel, message] a channel message, [3, name, fields, key, base64] an event whose
// payload is `fields` with the decoded bytes under `key` (in a message for the page's
// extension [4, name, fields, key, length], its bytes beside the text). JSON text is a valid
// literal.

namespace {
std::string json_text(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::size_t base64_size(std::size_t n) {
  return 4 * ((n + 2) / 3);
}
/// What the entry takes in a script, with its separator.
std::size_t script_size(const Outbox::Entry& e) {
  return e.text.size() + 1 + (e.is_bytes ? base64_size(e.bytes.size()) + 8 : 0);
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
  push(Entry{std::move(e), {}, false}, page);
}

void Outbox::event(std::string_view name, std::string_view payload_json) {
  std::string e = "[1,";
  e += json_text(name);
  e += ',';
  e += payload_json;
  e += ']';
  push(Entry{std::move(e), {}, false});
}

void Outbox::bytes_event(std::string_view name, std::string_view fields_json, std::string_view key,
                         std::span<const unsigned char> bytes) {
  Entry e;
  e.is_bytes = true;
  e.text = json_text(name);
  e.text += ',';
  e.text += fields_json;
  e.text += ',';
  e.text += json_text(key);
  e.bytes.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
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
  return push(Entry{std::move(e), {}, false}, page);
}

std::size_t Outbox::queued_bytes() const {
  std::lock_guard g(m_lock);
  return m_queued_bytes;
}

bool Outbox::push(Entry entry, std::uint64_t page) {
  bool was_empty = false;
  {
    std::lock_guard g(m_lock);
    if (page != 0 && page != m_page) return false;
    was_empty = m_queue.empty();
    // Counted as the script would carry it, whichever way the batch goes.
    m_queued_bytes += script_size(entry);
    m_queue.push_back(std::move(entry));
  }
  if (was_empty && m_wake) m_wake();
  return true;
}

Outbox::Batch Outbox::take() {
  Batch batch;
  std::lock_guard g(m_lock);
  batch.swap(m_queue);
  m_queued_bytes = 0;
  return batch;
}

std::string Outbox::script(const Batch& batch) {
  std::size_t size = deliver_function.size() + 8;
  for (const auto& e : batch) size += script_size(e);
  std::string script;
  script.reserve(size);
  script += deliver_function;
  script += "([";
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const Entry& e = batch[i];
    if (i != 0) script += ',';
    if (!e.is_bytes) {
      script += e.text;
      continue;
    }
    script += "[3,";
    script += e.text;
    script += ",\"";
    const std::size_t at = script.size();
    script.resize(at + base64_size(e.bytes.size()) + 1);  // the encoder writes a closing NUL
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(script.data() + at),
                        reinterpret_cast<const unsigned char*>(e.bytes.data()), static_cast<int>(e.bytes.size()));
    script.resize(at + static_cast<std::size_t>(n));
    script += "\"]";
  }
  script += "]);";
  return script;
}

Outbox::Parts Outbox::parts(const Batch& batch) {
  Parts out;
  std::size_t text = 2, bytes = 0;
  for (const auto& e : batch) {
    text += e.text.size() + (e.is_bytes ? 16 : 1);
    bytes += e.bytes.size();
  }
  out.text.reserve(text);
  out.bytes.reserve(bytes);
  out.text += '[';
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const Entry& e = batch[i];
    if (i != 0) out.text += ',';
    if (!e.is_bytes) {
      out.text += e.text;
      continue;
    }
    out.text += "[4,";
    out.text += e.text;
    out.text += ',';
    out.text += std::to_string(e.bytes.size());
    out.text += ']';
    out.bytes += e.bytes;
  }
  out.text += ']';
  return out;
}

void Outbox::drain(const std::function<void(std::string script)>& evaluate) {
  const Batch batch = take();
  if (!batch.empty()) evaluate(script(batch));
}

}  // namespace quelmar::shell
