/// Standard padded Base64 over OpenSSL EVP for the fake server: Basic credentials,
/// kubeconfig certificate data and continue tokens. Header-only, pure functions; any
/// thread. A decode of invalid input gives an empty text.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace quelmar::fake_apiserver {

inline std::string base64_encode(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

inline std::string base64_decode(std::string_view in) {
  std::string out(3 * ((in.size() + 3) / 4) + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return {};
  std::size_t len = static_cast<std::size_t>(n);  // EVP_DecodeBlock counts the padding
  if (!in.empty() && in.back() == '=') --len;
  if (in.size() > 1 && in[in.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

}  // namespace quelmar::fake_apiserver
