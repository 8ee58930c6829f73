#include "net/tls.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "net/detail/digest.hpp"

namespace quelmar::net {
namespace detail {

std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 0xF]);
  }
  return out;
}

std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace detail

std::string TlsConfig::identity() const {
  std::string material;
  auto add = [&](const std::optional<std::string>& v) {
    material += v ? "1" + std::to_string(v->size()) + ":" + *v : std::string("0");
    material.push_back('|');
  };
  add(ca_pem);
  add(ca_file);
  add(client_cert_pem);
  if (client_key_pem) {
    material += "1" + std::to_string(client_key_pem->size()) + ":";
    material.append(client_key_pem->expose());
  } else {
    material += "0";
  }
  material.push_back('|');
  material += insecure_skip_verify ? "1|" : "0|";
  add(server_name);
  std::string digest = detail::sha256_hex(material);
  OPENSSL_cleanse(material.data(), material.size());
  return digest;
}

}  // namespace quelmar::net
