/*
 * Stores, reads and removes one secret per service and account through libsecret's blocking calls.
 * Entry::create() checks the names once, and the other methods pass them on as lookup attributes
 * under the shared schema. Each of these methods takes ownership of the GError right after its
 * call and tests it before the result, because an empty result alone may only mean that no item
 * matched.
 */
#include "keyring/keyring.hpp"

#include <libsecret/secret.h>

#include <memory>

#include "base/utf8.hpp"

namespace quelmar::keyring {
namespace {

// Items carry the service and account as attributes under a schema of our own, so the same
// pair finds the same item in every run and nothing else matches it.
const SecretSchema* schema() {
  // Static, so the pointer handed to libsecret stays valid for the whole run. With
  // SECRET_SCHEMA_NONE the schema's name takes part in matching: renaming it would leave items
  // already stored unfound.
  static const SecretSchema s = {
      "io.quelmar.ide.Password",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
  };
  return &s;
}

struct GErrorFree {
  void operator()(GError* e) const noexcept { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct SecretValueUnref {
  void operator()(SecretValue* v) const noexcept { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// The fallback serves when a call fails without setting an error, as set_password() allows for.
Error platform_error(const ErrorPtr& e, const char* fallback) {
  std::string text = e != nullptr && e->message != nullptr ? e->message : fallback;
  return Error{Error::Kind::platform, std::move(text)};
}

}  // namespace

Result<Entry> Entry::create(std::string service, std::string account) {
  if (service.empty() || account.empty()) {
    return tl::unexpected(Error{Error::Kind::platform, "A keyring entry needs a service and an account"});
  }
  if (!valid_utf8(service) || !valid_utf8(account)) {
    return tl::unexpected(Error{Error::Kind::platform, "A keyring service and account must be UTF-8 text"});
  }
  return Entry(std::move(service), std::move(account));
}

Result<SecretString> Entry::get_password() const {
  GError* raw = nullptr;
  // The attributes are name and value pairs in a variadic list, which the final nullptr ends.
  ValuePtr value(secret_password_lookup_binary_sync(schema(), nullptr, &raw, "service", m_service.c_str(), "account",
                                                    m_account.c_str(), nullptr));
  ErrorPtr error(raw);
  if (error) return tl::unexpected(platform_error(error, "The Secret Service failed to look up the item"));
  if (!value) return tl::unexpected(Error{Error::Kind::no_entry, "No matching entry found in secure storage"});
  gsize length = 0;
  // The bytes belong to value, so they are copied, by length, before it is released on return.
  const gchar* bytes = secret_value_get(value.get(), &length);
  return SecretString(std::string(bytes, length));
}

Result<void> Entry::set_password(std::string_view secret) const {
  // The value is copied into non-pageable memory and passed with its length, so any byte
  // (a NUL included) survives the trip.
  ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  // The label is what keyring tools display; finding the item again depends on the attributes
  // alone.
  const std::string label = m_service + " " + m_account;
  GError* raw = nullptr;
  const gboolean stored =
      secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &raw,
                                        "service", m_service.c_str(), "account", m_account.c_str(), nullptr);
  ErrorPtr error(raw);
  if (error || !stored) return tl::unexpected(platform_error(error, "The Secret Service did not store the item"));
  return {};
}

Result<void> Entry::delete_credential() const {
  GError* raw = nullptr;
  const gboolean removed = secret_password_clear_sync(schema(), nullptr, &raw, "service", m_service.c_str(), "account",
                                                      m_account.c_str(), nullptr);
  ErrorPtr error(raw);
  if (error) return tl::unexpected(platform_error(error, "The Secret Service failed to remove the item"));
  // The call returns false both on failure and when nothing matched; with the error ruled out
  // above, only the second is left.
  if (!removed) return tl::unexpected(Error{Error::Kind::no_entry, "No matching entry found in secure storage"});
  return {};
}

}  // namespace quelmar::keyring
