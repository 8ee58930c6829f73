// links: quelmar_platform_net
// The reader of HTTP responses, fed the way sockets deliver: the first byte chooses the
// piece size and whether the request was HEAD; the rest is the wire.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/http_response.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = (data[0] & 0x3f) + 1;
  const bool head = (data[0] & 0x40) != 0;
  const bool close = (data[0] & 0x80) != 0;
  const std::string_view wire(reinterpret_cast<const char*>(data) + 1, size - 1);
  quelmar::net::ResponseReader reader(head);
  std::string body;
  bool failed = false;
  for (std::size_t at = 0; at < wire.size() && !failed; at += step) {
    failed = !reader.feed(wire.substr(at, step), body);
    if (body.size() > wire.size()) std::abort();  // a body never outgrows its wire
  }
  if (!failed && close) (void)reader.finish_at_eof();
  if (reader.header_done()) {
    (void)reader.status();
    (void)reader.headers();
    (void)reader.keep_alive();
  }
  return 0;
}
