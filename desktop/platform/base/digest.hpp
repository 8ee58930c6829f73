/// Digests and Base64 over OpenSSL: SHA-256 (raw and lower-case hex), the 64-bit SipHash-1-3
/// content digest with zero keys, and standard padded Base64 both ways. Pure functions; any
/// thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelmar::digest {

std::array<unsigned char, 32> sha256(std::string_view bytes);
/// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

/// SipHash-1-3 with both keys zero, over the bytes as they are.
std::uint64_t siphash13(std::string_view bytes);

std::string base64_encode(std::string_view bytes);
/// Strict: padded, length a multiple of four, no white space; none for anything else.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace quelmar::digest
