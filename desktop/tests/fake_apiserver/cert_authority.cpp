/*
 * Makes X.509 certificates with OpenSSL entirely in memory and hands them on as PEM text. The
 * authority keeps its own certificate and key only as PEM, so each issued certificate starts by
 * parsing both again, then gets a fresh key, a subject, its extensions and last of all the
 * signature. Results that pass through check turn an OpenSSL failure into std::runtime_error.
 */
#include "cert_authority.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace quelmar::fake_apiserver {
namespace {

// One deleter with an overload per OpenSSL type, so the pointer aliases below can share it and
// each handle is released when an exception from check unwinds.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("certificate authority: ") + what);
}

KeyPtr new_key() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key generation failed");
  return key;
}

// The pointer from BIO_get_mem_data leads into the BIO's own buffer, which is not null-terminated
// and dies with the BIO, so the text is copied out by length.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  return bio_text(bio.get());
}

std::string x509_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
  return bio_text(bio.get());
}

// The context lets a value be computed from the certificates: "hash" reads the subject's public
// key and "keyid:always" the issuer's key identifier, so both must already be set. X509_add_ext
// adds a copy, which leaves ext for its own deleter.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  check(ext != nullptr, "extension");
  check(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

CertPtr new_cert(EVP_PKEY* key, X509_NAME* subject) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 16-byte serial a positive number without an extra leading byte:
  // 0xFF becomes 0x7F.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour in the past lets a peer whose clock runs slightly behind accept the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_set_subject_name(cert.get(), subject);
  return cert;
}

struct NameDeleter {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};

std::unique_ptr<X509_NAME, NameDeleter> make_name(const std::string& cn, const std::vector<std::string>& orgs) {
  std::unique_ptr<X509_NAME, NameDeleter> name(X509_NAME_new());
  // Each organisation becomes an entry of its own, so several groups stay separate values in the
  // subject.
  for (const auto& o : orgs)
    X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(o.c_str()), -1,
                               -1, 0);
  X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  return name;
}

KeyPtr load_key(const std::string& pem) {
  // The BIO reads the string's memory without copying it, so pem must outlive it.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "load key");
  return key;
}

CertPtr load_cert(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  check(cert != nullptr, "load certificate");
  return cert;
}

IssuedCertificate issue(const std::string& ca_cert, const std::string& ca_key, const std::string& cn,
                        const std::vector<std::string>& orgs, const std::string& san, bool server) {
  auto issuer_key = load_key(ca_key);
  auto issuer = load_cert(ca_cert);
  auto key = new_key();
  auto name = make_name(cn, orgs);
  auto cert = new_cert(key.get(), name.get());
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer.get()));
  add_ext(cert.get(), issuer.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert.get(), issuer.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_ext(cert.get(), issuer.get(), NID_ext_key_usage, server ? "serverAuth" : "clientAuth");
  // This needs a subject key identifier in the issuer, which create adds.
  add_ext(cert.get(), issuer.get(), NID_authority_key_identifier, "keyid:always");
  if (!san.empty()) add_ext(cert.get(), issuer.get(), NID_subject_alt_name, san);
  // Signing comes last because the signature covers the names and extensions set above. X509_sign
  // returns the signature's length, hence the test for more than zero.
  check(X509_sign(cert.get(), issuer_key.get(), EVP_sha256()) > 0, "sign");
  return IssuedCertificate{x509_pem(cert.get()), key_pem(key.get())};
}

}  // namespace

CertificateAuthority CertificateAuthority::create(const std::string& common_name) {
  auto key = new_key();
  auto name = make_name(common_name, {});
  auto cert = new_cert(key.get(), name.get());
  // Issuer and subject are the same name, and the certificate is signed with its own key, which
  // makes it a self-signed root.
  X509_set_issuer_name(cert.get(), name.get());
  add_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign CA");
  CertificateAuthority ca;
  ca.m_cert_pem = x509_pem(cert.get());
  ca.m_key_pem = key_pem(key.get());
  return ca;
}

IssuedCertificate CertificateAuthority::issue_server(const std::vector<std::string>& dns_names,
                                                     const std::vector<std::string>& ips) const {
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& i : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
  return issue(m_cert_pem, m_key_pem, "fake-apiserver", {}, san, true);
}

IssuedCertificate CertificateAuthority::issue_client(const std::string& user,
                                                     const std::vector<std::string>& groups) const {
  return issue(m_cert_pem, m_key_pem, user, groups, "", false);
}

}  // namespace quelmar::fake_apiserver
