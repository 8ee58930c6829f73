/*
 * Makes a window's key, writes it into the page's script and demands it back at the head of each
 * message. The key given to bridge_script and to parse_page_call must be the same one; nothing
 * here stores it, so the caller has to.
 */
#include "shell/bridge.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>

namespace quelmar::shell {

tl::expected<std::string, std::string> new_bridge_key() {
  std::array<unsigned char, bridge_key_length / 2> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::array<char, 256> reason{};
    ERR_error_string_n(ERR_get_error(), reason.data(), reason.size());
    return tl::unexpected(std::string("no random bytes for the bridge key: ") + reason.data());
  }
  static constexpr std::string_view digits = "0123456789abcdef";
  std::string key;
  key.reserve(bridge_key_length);
  for (unsigned char b : bytes) {
    // High half first, and always two digits per byte: 0x0a becomes "0a", so 16 bytes give exactly
    // 32 digits.
    key += digits[b >> 4];
    key += digits[b & 0x0f];
  }
  return key;
}

tl::expected<std::string, std::string> bridge_script(std::string_view source, std::string_view key) {
  const auto at = source.find(bridge_key_marker);
  if (at == std::string_view::npos) return tl::unexpected(std::string("the bridge script has no key marker"));
  if (source.find(bridge_key_marker, at + 1) != std::string_view::npos) {
    return tl::unexpected(std::string("the bridge script has more than one key marker"));
  }
  std::string out;
  out.reserve(source.size() - bridge_key_marker.size() + key.size());
  out.append(source.substr(0, at)).append(key).append(source.substr(at + bridge_key_marker.size()));
  return out;
}

std::optional<PageCall> parse_page_call(std::string_view message, std::string_view key) {
  // The size test comes first because it keeps both the separator lookup and the comparison inside
  // the message. CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not
  // show how much of a key matched.
  if (key.empty() || message.size() <= key.size() || message[key.size()] != '\n' ||
      CRYPTO_memcmp(message.data(), key.data(), key.size()) != 0) {
    return std::nullopt;
  }
  message.remove_prefix(key.size() + 1);
  const auto first = message.find('\n');
  if (first == std::string_view::npos) return std::nullopt;
  // Only the first two newlines split, and later ones stay in the arguments. "1\nget\n{}" has them
  // at 1 and 5, giving id 1, command "get" and arguments "{}".
  const auto second = message.find('\n', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  PageCall call;
  const auto id_text = message.substr(0, first);
  const auto [ptr, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), call.id);
  // from_chars stops at the first non-digit without an error, so "12x" is caught only by the end
  // check.
  if (ec != std::errc() || ptr != id_text.data() + id_text.size() || id_text.empty()) return std::nullopt;
  // Both fields are views into the message and are valid only while its buffer lives.
  call.command = message.substr(first + 1, second - first - 1);
  call.args_json = message.substr(second + 1);
  return call;
}

}  // namespace quelmar::shell
