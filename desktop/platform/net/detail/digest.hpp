/// Internal to platform/net: SHA-256 as lower-case hex and standard padded Base64, both
/// over OpenSSL EVP (pool keys that must not hold secrets, Basic credentials).
/// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace quelmar::net::detail {

std::string sha256_hex(std::string_view data);
std::string base64(std::string_view data);

}  // namespace quelmar::net::detail
