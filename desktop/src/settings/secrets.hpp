/// Proxy secrets (SOCKS passwords, secret proxy header values) in the desktop keyring: how a
/// secret is named and turned into a keyring account, the credential store interface with
/// its keyring implementation, the read command, and the all-or-nothing combined save of
/// secrets and settings document (the document itself is the settings module's). Blocking
/// keyring round trips; main thread for the commands, any thread otherwise.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "app/error.hpp"
#include "base/secret_string.hpp"
#include "json/json.hpp"
#include "keyring/keyring.hpp"
#include "settings/settings.hpp"

namespace quelmar::secrets {

inline constexpr std::string_view keyring_service = "io.quelmar.ide.proxy";
inline constexpr std::string_view keyring_location = "the Linux Secret Service (gnome-keyring, KWallet or similar)";
inline constexpr std::string_view duplicate_change_message =
    "A proxy secret appears more than once in the same settings save";

inline constexpr std::size_t context_name_limit = 1024;
inline constexpr std::size_t header_id_limit = 256;
inline constexpr std::size_t wsl_distribution_limit = 256;
inline constexpr std::size_t source_path_limit = 32768;

/// Names one proxy secret by where it belongs, never by its value.
struct ProxySecretRef {
  enum class Kind { socks_password, http_header };
  Kind kind = Kind::socks_password;
  std::string context_name;
  std::string header_id;  // http_header only
  settings::KubeconfigSourceRef source;
};

/// Sets (a value) or deletes (none) one secret.
struct ProxySecretChange {
  ProxySecretRef secret;
  std::optional<SecretString> value;
};

struct PreparedProxySecretChange {
  std::string account;
  std::optional<SecretString> value;
};

/// The combined save's failure; its wire form is tagged by "kind".
struct SettingsTransactionError {
  enum class Kind { save_failed, rollback_failed };
  Kind kind = Kind::save_failed;
  std::string message;
  std::vector<std::string> rollback_errors;

  static SettingsTransactionError from(const QuelmarError& e) { return {Kind::save_failed, e.message(), {}}; }
  [[nodiscard]] std::string wire_json() const;
};

/// Where the combined save keeps secrets; the keyring in the application, a fake in tests.
class ProxyCredentialStore {
 public:
  virtual ~ProxyCredentialStore() = default;
  /// None when no secret is stored for the account.
  virtual Result<std::optional<SecretString>> read(const std::string& account) = 0;
  /// Creates or replaces.
  virtual Result<void> write(const std::string& account, std::string_view secret) = 0;
  /// A missing secret counts as removed.
  virtual Result<void> remove(const std::string& account) = 0;
};

/// The desktop keyring, service io.quelmar.ide.proxy. Stateless: every call makes a fresh
/// entry and drops it.
class KeyringProxyCredentialStore final : public ProxyCredentialStore {
 public:
  Result<std::optional<SecretString>> read(const std::string& account) override;
  Result<void> write(const std::string& account, std::string_view secret) override;
  Result<void> remove(const std::string& account) override;
};

/// The process's keyring store.
ProxyCredentialStore& keyring_store();

/// Empty, over `limit` bytes, or holding a control character (below U+0020, U+007F..U+009F)
/// fails with the label in the text.
Result<void> validate_component(std::string_view label, std::string_view text, std::size_t limit);
/// "proxy-v1:socks:<sha-256 hex>" or "proxy-v1:header:<sha-256 hex>".
Result<std::string> secret_account(const ProxySecretRef& secret);
Result<keyring::Entry> entry_for(const std::string& account);

/// The stored secret, or none.
Result<std::optional<SecretString>> proxy_secret_get(const ProxySecretRef& secret, ProxyCredentialStore& store);

using DocumentStep = std::function<Result<void>()>;

/// Checks every change, snapshots the secrets it touches, writes the new secrets, persists
/// the document, deletes the secrets to delete; on a failure puts back what it changed, in
/// reverse order, and reports any step of that which failed.
tl::expected<void, SettingsTransactionError> save_with_proxy_changes(std::vector<ProxySecretChange> changes,
                                                                     ProxyCredentialStore& store,
                                                                     const DocumentStep& persist,
                                                                     const DocumentStep& restore);

SettingsTransactionError transaction_failure(ProxyCredentialStore& store,
                                             const std::map<std::string, std::optional<SecretString>>& snapshot,
                                             const std::vector<std::string>& touched, bool restore_document,
                                             const DocumentStep& restore, std::string message);

/// proxy_secret_get.
/// proxy_secret_get and settings_set_with_proxy_secrets, the secrets in `store`.
std::vector<dispatcher::CommandDesc> commands(settings::SettingsState& state, ProxyCredentialStore& store);

}  // namespace quelmar::secrets

namespace quelmar::json {

template <>
struct Decoder<secrets::ProxySecretRef> {
  static Decoded<secrets::ProxySecretRef> decode(const Json& v);
};
template <>
struct Decoder<secrets::ProxySecretChange> {
  static Decoded<secrets::ProxySecretChange> decode(const Json& v);
};

}  // namespace quelmar::json
