/// The reader of one HTTP/1.1 response off a byte stream, as plain bytes in and head and
/// body out: the client feeds it what each socket read returns, the fuzz target feeds it
/// anything. It bounds what it holds back: the head, a chunk-size line and the trailers
/// each have a limit, past which the response is refused. No I/O; one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace quelmar::net {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

/// The first value of a header, compared case-insensitively by name.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

/// Limits of what a response may make the reader hold back.
inline constexpr std::size_t max_response_head_bytes = 64 * 1024;
inline constexpr std::size_t max_chunk_line_bytes = 4096;
inline constexpr std::size_t max_trailer_bytes = 64 * 1024;

class ResponseReader {
 public:
  /// A response to HEAD has a head and no body, whatever its headers say.
  explicit ResponseReader(bool head_request = false);
  ResponseReader(ResponseReader&&) noexcept;
  ResponseReader& operator=(ResponseReader&&) noexcept;
  ~ResponseReader();

  /// Takes the next bytes off the connection and appends the body bytes they complete
  /// (chunk framing removed) to `body`. Fails with the reason ("bad chunk", "chunk size line
  /// too long", ...) on a malformed response or one past the limits; the reader is then
  /// spent. Bytes after the end of the message are kept aside (see surplus()).
  tl::expected<void, std::string> feed(std::string_view bytes, std::string& body);
  /// The peer closed the connection: true when that ends the message (a body that runs
  /// until the close), false when the message is cut short.
  bool finish_at_eof();

  [[nodiscard]] bool received_any() const noexcept;
  [[nodiscard]] bool header_done() const noexcept;
  [[nodiscard]] bool done() const noexcept;
  /// Head fields; meaningful once header_done().
  [[nodiscard]] unsigned status() const;
  [[nodiscard]] Headers headers() const;
  [[nodiscard]] bool keep_alive() const;
  /// Bytes received after the end of the message.
  [[nodiscard]] std::size_t surplus() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace quelmar::net
