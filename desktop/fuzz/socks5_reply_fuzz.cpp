// links: quelmar_platform_net
// The SOCKS5 replies a proxy sends: method choice, RFC 1929 login answer and the CONNECT
// reply, read the way the connector reads them (5 bytes, then the length they announce).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/proxy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace socks5 = quelmar::net::socks5;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)socks5::parse_method_choice(bytes.substr(0, 2));
  (void)socks5::parse_password_reply(bytes.substr(0, 2));
  if (auto length = socks5::reply_length(bytes.substr(0, 5))) {
    if (*length < 5 || *length > 4 + 1 + 255 + 2) std::abort();
    if (bytes.size() >= *length && !socks5::parse_reply(bytes.substr(0, *length))) std::abort();
  }
  (void)socks5::parse_reply(bytes);
  return 0;
}
