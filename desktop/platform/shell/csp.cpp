#include "shell/csp.hpp"

#include <array>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace quelmar::shell {

std::string build_policy(const std::vector<CspDirective>& directives, std::string_view hash_directive,
                         const std::vector<std::string>& hashes) {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
    if (d.name == hash_directive) {
      for (const auto& h : hashes) {
        out += ' ';
        out += h;
      }
    }
  }
  return out;
}

std::string script_hash_source(std::string_view content) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest.data());
  std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> b64{};
  const int n = EVP_EncodeBlock(b64.data(), digest.data(), static_cast<int>(digest.size()));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64.data()), static_cast<std::size_t>(n)) + "'";
}

}  // namespace quelmar::shell
