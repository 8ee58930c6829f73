// links: quelmar_platform_net
// A proxy's answer to CONNECT, cut at the blank line the way the connector reads it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/proxy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace http_connect = quelmar::net::http_connect;
  const std::string_view received(reinterpret_cast<const char*>(data), size);
  (void)http_connect::parse_status(received);
  const auto end = received.substr(0, http_connect::max_response_head).find("\r\n\r\n");
  if (end != std::string_view::npos) (void)http_connect::check_response(received, end + 4);
  return 0;
}
