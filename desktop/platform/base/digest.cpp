/*
 * Computes digests and Base64 through OpenSSL, with each call working on its own buffers and
 * returning by value. The one thing kept between calls is the SipHash algorithm handle. Failures
 * differ: a SipHash that cannot be computed aborts the process, while text refused as Base64 gives
 * an empty optional.
 */
#include "base/digest.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <cstdlib>

namespace quelmar::digest {

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (const unsigned char b : sha256(bytes)) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0xF]);
  }
  return out;
}

std::uint64_t siphash13(std::string_view bytes) {
  // Fetched on the first call and kept for the life of the process; the language makes this
  // initialisation thread-safe.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  unsigned int c_rounds = 1;
  unsigned int d_rounds = 3;
  std::size_t size = 8;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  const unsigned char key[16] = {};
  unsigned char out[8] = {};
  std::size_t out_len = 0;
  const bool ok = ctx != nullptr && EVP_MAC_init(ctx, key, sizeof key, params) == 1 &&
                  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1 &&
                  EVP_MAC_final(ctx, out, &out_len, sizeof out) == 1 && out_len == sizeof out;
  EVP_MAC_CTX_free(ctx);
  if (!ok) std::abort();  // OpenSSL 3 always has SipHash; a digest that cannot be made would match nothing
  std::uint64_t v = 0;
  // Reads the tag as little-endian: out[7] ends up in the top byte and out[0] in the lowest.
  for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];
  return v;
}

std::string base64_encode(std::string_view bytes) {
  // Four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock appends: 4
  // bytes need 4 * 2 + 1 = 9, and the resize to n = 8 drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // The first '=' must lie in the trailing run: "Zg=a" has padding 0 and '=' at 2, below 4, so it
  // is refused. Without any '=', find gives npos and the test passes.
  if (padding > 2 || text.find('=') < text.size() - padding) return std::nullopt;
  if (text.empty()) return std::string();
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as bytes
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

}  // namespace quelmar::digest
