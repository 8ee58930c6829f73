/*
 * Hashes the TLS settings in a fixed order into one SHA-256 hex string.
 */
#include "net/tls.hpp"

#include <openssl/crypto.h>

#include "base/digest.hpp"

namespace quelmar::net {
std::string TlsConfig::identity() const {
  std::string material;
  // Lengths keep neighbouring values apart: "ab" gives `12:ab|`, empty `10:|`, absent `0|`.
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
  std::string digest = digest::sha256_hex(material);
  // The buffer holds private key text, so it is wiped before being freed.
  OPENSSL_cleanse(material.data(), material.size());
  return digest;
}

}  // namespace quelmar::net
