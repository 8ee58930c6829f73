/// A string for secrets (passwords, tokens, header values): wiped with OPENSSL_cleanse when
/// it is destroyed or replaced, never printed. Copy explicitly with `expose()` where a
/// library needs the bytes. Header-only; not shared between threads without a lock.
#pragma once

#include <openssl/crypto.h>

#include <string>
#include <string_view>
#include <utility>

namespace quelmar {

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string value) noexcept : m_value(std::move(value)) {}
  SecretString(const SecretString& other) : m_value(other.m_value) {}
  SecretString& operator=(const SecretString& other) {
    if (this != &other) {
      wipe();
      m_value = other.m_value;
    }
    return *this;
  }
  SecretString(SecretString&& other) noexcept : m_value(std::move(other.m_value)) { other.wipe(); }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      wipe();
      m_value = std::move(other.m_value);
      other.wipe();
    }
    return *this;
  }
  ~SecretString() { wipe(); }

  /// Copies `value` straight into the secret's own buffer, with no temporary string.
  static SecretString copy_of(std::string_view value) {
    SecretString secret;
    secret.m_value.reserve(value.size());
    secret.m_value.append(value);
    return secret;
  }

  [[nodiscard]] std::string_view expose() const noexcept { return m_value; }
  [[nodiscard]] bool empty() const noexcept { return m_value.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return m_value.size(); }

  /// Overwrites the bytes (including spare capacity) and empties the string.
  void wipe() noexcept {
    if (m_value.capacity() > 0) OPENSSL_cleanse(m_value.data(), m_value.capacity());
    m_value.clear();
  }

  friend bool operator==(const SecretString& a, const SecretString& b) noexcept {
    return a.m_value.size() == b.m_value.size() &&
           CRYPTO_memcmp(a.m_value.data(), b.m_value.data(), a.m_value.size()) == 0;
  }

 private:
  std::string m_value;
};

}  // namespace quelmar
