/// The one FIFO through which everything the back end sends to a page travels: command
/// replies, broadcast events and channel messages. Any thread may queue; the main thread
/// takes the queue in order as one batch for the webview, written either as one script or as
/// a message for the page's extension (the entries' text and their bytes apart), so a reply
/// never overtakes the channel messages its command sent before returning. Entries queued for
/// a previous page (before a reload) are dropped, never delivered to the new one.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quelmar::shell {

/// The page-side function that receives a drained batch.
inline constexpr std::string_view deliver_function = "window.__QUELMAR_IPC_DELIVER__";

class Outbox {
 public:
  /// One queued entry. For a byte event, `text` is its head (name, fields, key) and `bytes`
  /// its payload, written out only when the batch is.
  struct Entry {
    std::string text;
    std::string bytes;
    bool is_bytes = false;
  };
  using Batch = std::vector<Entry>;
  /// A batch as the page's extension hands it over: JSON text of the entries, in which a byte
  /// event is [4, name, fields, key, length], and the byte events' bytes one after another.
  struct Parts {
    std::string text;
    std::string bytes;
  };

  /// `wake` is called (from the queuing thread) when the queue turns non-empty; it must
  /// arrange for `drain` to run on the main thread.
  explicit Outbox(std::function<void()> wake) : m_wake(std::move(wake)) {}

  /// The generation of the page now showing; queueing with an older one is dropped.
  [[nodiscard]] std::uint64_t page() const;
  /// A new page started loading: everything still queued is dropped.
  std::uint64_t begin_page();

  /// `json` must be one JSON text (the answer, or the wire error).
  void reply(std::uint64_t page, std::uint64_t call_id, bool ok, std::string_view json);
  void event(std::string_view name, std::string_view payload_json);
  /// An event whose payload is the object `fields_json` with `bytes` as its last key `key`.
  /// In a script the bytes travel as Base64 text (a third of their size again, where a list of
  /// numbers takes up to four times it); either way the page's bridge hands its listeners a
  /// Uint8Array.
  void bytes_event(std::string_view name, std::string_view fields_json, std::string_view key,
                   std::span<const unsigned char> bytes);
  /// False when the channel's page is gone.
  bool channel_message(std::uint64_t page, std::uint32_t channel, std::string_view json);

  /// The bytes waiting to be drained.
  [[nodiscard]] std::size_t queued_bytes() const;

  /// Main thread: everything queued so far, in order.
  [[nodiscard]] Batch take();
  /// The batch as one script calling the page's deliver function.
  [[nodiscard]] static std::string script(const Batch& batch);
  [[nodiscard]] static Parts parts(const Batch& batch);

  /// Main thread: hands everything queued so far to `evaluate` as one script; nothing when empty.
  void drain(const std::function<void(std::string script)>& evaluate);

 private:
  /// `page` 0 queues for whatever page shows.
  bool push(Entry entry, std::uint64_t page = 0);

  std::function<void()> m_wake;
  mutable std::mutex m_lock;
  std::uint64_t m_page = 1;
  Batch m_queue;
  std::size_t m_queued_bytes = 0;
};

}  // namespace quelmar::shell
