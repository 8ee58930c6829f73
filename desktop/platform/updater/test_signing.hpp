/// A throw-away update-signing key for tests: the public key as the configuration holds it
/// and minisign signatures of package bytes (prehashed by default). OpenSSL only; test code.
#pragma once

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/digest.hpp"

namespace quelmar::updater::testing {

// Every instance generates new key material, so two keys with the same id still cannot verify each
// other's signatures. Failures to make or use the key abort the test program, since no result
// after them would mean anything.
class SigningKey {
 public:
  // The id must be 8 bytes long, or the records built from it miss the lengths of 42 and 74 that
  // the parser demands.
  explicit SigningKey(std::string key_id = "\x01\x02\x03\x04\x05\x06\x07\x08") : m_key_id(std::move(key_id)) {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) std::abort();
    EVP_PKEY_CTX_free(ctx);
    // `m_key` owns the key from here on and frees it; the context was only needed to generate it.
    m_key.reset(key);
  }

  /// Base64 of the public-key file, as the configuration holds it.
  [[nodiscard]] std::string configured_public_key() const {
    unsigned char raw[32];
    std::size_t len = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(m_key.get(), raw, &len) != 1) std::abort();
    // 2 bytes "Ed", 8 of id and 32 of key. This record is encoded as the second line of the file,
    // and then the whole file is encoded once more.
    std::string line = "Ed" + m_key_id + std::string(reinterpret_cast<char*>(raw), 32);
    return digest::base64_encode("untrusted comment: minisign public key\n" + digest::base64_encode(line) + "\n");
  }

  /// Base64 of the signature file for `data`, with `comment` as its trusted comment.
  [[nodiscard]] std::string sign(std::string_view data, bool prehashed = true,
                                 std::string_view comment = "timestamp:1766100000\tfile:package") const {
    std::string message(data);
    // The signature is then made over the 64-byte digest in place of the data, and the record is
    // marked "ED" and not "Ed", so that the verifier hashes the same way.
    if (prehashed) {
      message.assign(64, '\0');
      unsigned int n = 0;
      EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(message.data()), &n, EVP_blake2b512(),
                 nullptr);
    }
    const std::string sig = raw_sign(message);
    // Covers the raw signature and the comment together, in the order in which the verifier joins
    // them again.
    const std::string global = raw_sign(sig + std::string(comment));
    // Four lines in a fixed order: comment, signature record, trusted comment, global signature.
    // The verifier finds them by position, so a `comment` containing a newline would shift the
    // last one.
    const std::string text = "untrusted comment: signature from the test key\n" +
                             digest::base64_encode(std::string(prehashed ? "ED" : "Ed") + m_key_id + sig) +
                             "\ntrusted comment: " + std::string(comment) + "\n" + digest::base64_encode(global) + "\n";
    return digest::base64_encode(text);
  }

 private:
  // Ed25519 takes no separate digest, hence the null type and the one-shot call.
  [[nodiscard]] std::string raw_sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, m_key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) !=
            1) {
      std::abort();
    }
    // Built with an explicit length because a signature may contain zero bytes.
    return std::string(reinterpret_cast<char*>(sig), len);
  }

  std::string m_key_id;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> m_key{nullptr, &EVP_PKEY_free};
};

}  // namespace quelmar::updater::testing
