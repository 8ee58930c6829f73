/// TLS settings of one connection target: which certificate authorities to trust, the
/// client identity to present, whether to skip verification and which name to verify
/// (and send as SNI). The TLS code itself lives in the client; this is plain data.
/// Any thread.
#pragma once

#include <optional>
#include <string>

#include "base/secret_string.hpp"

namespace quelmar::net {

struct TlsConfig {
  /// Trusted authorities as PEM text and/or a PEM file; with neither, the system's
  /// default trust store.
  std::optional<std::string> ca_pem;
  std::optional<std::string> ca_file;
  /// Client certificate (PEM, may hold a chain) and its private key (PEM).
  std::optional<std::string> client_cert_pem;
  std::optional<SecretString> client_key_pem;
  /// Accept any server certificate (insecure-skip-tls-verify).
  bool insecure_skip_verify = false;
  /// The name to verify the certificate against and to send as SNI, in place of the
  /// URL's host (tls-server-name).
  std::optional<std::string> server_name;

  /// A digest of every field, so that connections are pooled per TLS identity without
  /// keeping key material in the pool key.
  [[nodiscard]] std::string identity() const;
};

}  // namespace quelmar::net
