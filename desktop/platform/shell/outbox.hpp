/// The one FIFO through which everything the back end sends to a page travels: command
/// replies, broadcast events and channel messages. Any thread may queue; the main thread
/// drains the queue in order into one script for the webview, so a reply never overtakes
/// the channel messages its command sent before returning. Entries queued for a previous
/// page (before a reload) are dropped, never delivered to the new one.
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
  /// The bytes travel as Base64 text (a third of their size again, where a list of numbers
  /// takes up to four times it) and the page's bridge hands its listeners a Uint8Array.
  void bytes_event(std::string_view name, std::string_view fields_json, std::string_view key,
                   std::span<const unsigned char> bytes);
  /// False when the channel's page is gone.
  bool channel_message(std::uint64_t page, std::uint32_t channel, std::string_view json);

  /// The bytes waiting to be drained.
  [[nodiscard]] std::size_t queued_bytes() const;

  /// Main thread: hands everything queued so far to `evaluate` as one script; nothing when empty.
  void drain(const std::function<void(std::string script)>& evaluate);

 private:
  /// `page` 0 queues for whatever page shows.
  bool push(std::string entry, std::uint64_t page = 0);

  std::function<void()> m_wake;
  mutable std::mutex m_lock;
  std::uint64_t m_page = 1;
  std::vector<std::string> m_queue;
  std::size_t m_queued_bytes = 0;
};

}  // namespace quelmar::shell
