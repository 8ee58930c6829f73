/// Our client of the desktop keyring: one password per (service, account) pair in the
/// freedesktop Secret Service on the session bus, through libsecret. It owns the item
/// schema and the byte-exact transfer of the secret; naming accounts and wording errors for
/// users is the caller's. Every call is a blocking D-Bus round trip; any thread.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/secret_string.hpp"

namespace quelmar::keyring {

struct Error {
  enum class Kind {
    /// The keyring holds no item for the entry (get and remove only).
    no_entry,
    /// Anything else: no session bus, no Secret Service, a locked or refused collection...
    platform,
  };
  Kind kind = Kind::platform;
  /// The client's or the service's own text; never holds a secret.
  std::string message;
};

template <class T>
using Result = tl::expected<T, Error>;

/// The address of one stored password. Holds no connection; each call reaches the service
/// afresh.
class Entry {
 public:
  /// Refuses an empty service or account, or one that is not UTF-8 text.
  static Result<Entry> create(std::string service, std::string account);

  [[nodiscard]] const std::string& service() const noexcept { return m_service; }
  [[nodiscard]] const std::string& account() const noexcept { return m_account; }

  /// The stored bytes, exactly as they were set (NUL bytes included).
  [[nodiscard]] Result<SecretString> get_password() const;
  /// Creates the item, or replaces the secret of an existing one.
  [[nodiscard]] Result<void> set_password(std::string_view secret) const;
  /// Removes the item; no_entry when there was none.
  [[nodiscard]] Result<void> delete_credential() const;

 private:
  Entry(std::string service, std::string account) : m_service(std::move(service)), m_account(std::move(account)) {}

  std::string m_service;
  std::string m_account;
};

}  // namespace quelmar::keyring
