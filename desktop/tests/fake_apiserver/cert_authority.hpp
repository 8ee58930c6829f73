/// A throw-away certificate authority made in memory for one run of the fake API
/// server: its own certificate, a server certificate for the loopback names, and client
/// certificates whose subject carries a user (CN) and groups (O). OpenSSL only; the
/// object is immutable after creation and may be read from any thread.
#pragma once

#include <string>
#include <vector>

namespace quelmar::fake_apiserver {

struct IssuedCertificate {
  std::string cert_pem;
  std::string key_pem;
};

class CertificateAuthority {
 public:
  /// A new EC P-256 authority valid for a day; throws std::runtime_error if OpenSSL fails.
  static CertificateAuthority create(const std::string& common_name = "fake-apiserver-ca");

  [[nodiscard]] const std::string& cert_pem() const noexcept { return m_cert_pem; }

  IssuedCertificate issue_server(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips) const;
  IssuedCertificate issue_client(const std::string& user, const std::vector<std::string>& groups) const;

 private:
  std::string m_cert_pem;
  std::string m_key_pem;
};

}  // namespace quelmar::fake_apiserver
