/// The settings document `AppSettings` with its records (per-context proxy settings, hidden
/// and last active contexts, kubeconfig sources, shell profiles), their strict JSON readers
/// and ordered writers, and the settings store under "appSettings" in settings.json: loads
/// that salvage damage, saves that never store a proxy secret, the load warning and the
/// settings commands. Recovery files are settings/recovery's; keyring secrets are secrets'.
/// Blocking; any thread. The store lock is a std::mutex and is never held across co_await.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/error.hpp"
#include "base/secret_string.hpp"
#include "json/json.hpp"
#include "json/nlohmann.hpp"

namespace quelmar::kv_store {
class Store;
}
namespace quelmar::dispatcher {
struct Invocation;
struct CommandDesc;
}  // namespace quelmar::dispatcher
namespace quelmar::secrets {
class ProxyCredentialStore;
struct ProxySecretChange;
struct SettingsTransactionError;
}  // namespace quelmar::secrets

namespace quelmar::settings {

inline constexpr std::string_view log_target = "quelmar_ide_lib::settings";
inline constexpr std::string_view store_file_name = "settings.json";
inline constexpr std::string_view store_key = "appSettings";

// ---------------------------------------------------------------------------------------
// Records

/// Where a kubeconfig context comes from: a file of this machine, or one inside a WSL
/// distribution. Texts are kept verbatim.
struct KubeconfigSourceRef {
  enum class Type { native, wsl };
  Type type = Type::native;
  std::string distro;  // wsl only; always empty for native
  std::string path;

  static KubeconfigSourceRef native(std::string path) { return {Type::native, {}, std::move(path)}; }
  static KubeconfigSourceRef wsl(std::string distro, std::string path) {
    return {Type::wsl, std::move(distro), std::move(path)};
  }
  /// The optional argument `kubeconfigSource`: absent or null is no source.
  static Result<std::optional<KubeconfigSourceRef>> from_command(const dispatcher::Invocation& inv);

  friend bool operator==(const KubeconfigSourceRef& a, const KubeconfigSourceRef& b) {
    return a.type == b.type && a.path == b.path && (a.type == Type::native || a.distro == b.distro);
  }
};

struct KubernetesContextSocksProxySettings {
  std::optional<bool> use_ssh_tunnel;
  std::string socks_proxy_url;
  std::optional<std::uint16_t> socks_proxy_port;
  std::string socks_proxy_username;
  std::optional<std::string> socks_proxy_private_key_path;
  std::optional<SecretString> socks_proxy_password;  // secret
  std::optional<bool> use_proxy_dns;
};

struct KubernetesContextProxyHeader {
  std::string id;
  std::string name;
  std::optional<SecretString> value;  // secret when is_secret
  bool is_secret = false;
};

struct KubernetesContextHttpProxySettings {
  std::vector<KubernetesContextProxyHeader> proxy_headers;
  std::optional<std::string> upstream_proxy_origin;
};

struct KubernetesContextSettings {
  std::string context_name;
  KubeconfigSourceRef source;
  KubernetesContextSocksProxySettings kubernetes_context_socks_proxy_settings;
  std::optional<KubernetesContextHttpProxySettings> kubernetes_context_http_proxy_settings;
};

struct HiddenKubernetesContext {
  KubeconfigSourceRef source;
  std::string context_name;
};

struct PersistedActiveContext {
  KubeconfigSourceRef source;
  std::string context_name;
  std::optional<std::string> namespace_name;  // "namespace"
  std::optional<std::string> source_current_context;
};

enum class SupportedShellType { bash, zsh, fish, powershell, wsl };
std::string_view shell_type_json(SupportedShellType type);

struct ShellProfile {
  std::string id;
  SupportedShellType shell_type = SupportedShellType::bash;
  std::string name;
  std::string executable;
  std::string version;
  std::string path;
  std::optional<std::string> distribution;
  std::optional<std::string> working_directory;
  std::optional<std::map<std::string, std::string>> environment_variables;
};

struct AppSettings {
  bool enable_kubectl_alias = true;
  bool enable_kubectl_autocomplete = true;
  bool enable_copy_paste_on_right_click = true;
  bool enable_built_in_editor = true;
  bool use_bundled_kubectl = true;
  bool enable_wsl_socks_listener = true;
  bool enable_action_wheel = true;
  bool enable_rbac_viewer = true;
  bool enable_resource_explorer = true;
  bool enable_keyboard_shortcuts = true;
  bool modify_kubeconfig_files = false;
  std::vector<KubernetesContextSettings> kubernetes_savable_contexts_setting;
  std::optional<std::vector<ShellProfile>> shell_profiles;
  std::optional<std::string> default_shell_id;
  std::optional<std::string> last_seen_whats_new_version;
  std::vector<std::string> custom_kubeconfig_paths;
  std::vector<HiddenKubernetesContext> hidden_kubernetes_contexts;
  std::optional<PersistedActiveContext> last_active_context;
  std::optional<std::string> reporter_name;
  std::optional<std::string> reporter_email;
  bool has_seen_guide = false;
  bool has_seen_known_issues = false;
  std::vector<std::string> recent_shell_profile_ids;
  std::vector<std::string> action_wheel_pins;
  bool debug_mode = false;
};

/// What the front end is told once after a damaged document was loaded.
struct SettingsLoadWarning {
  std::vector<std::string> reset_fields;
  bool reset_all = false;
  std::optional<std::string> backup_path;

  friend bool operator==(const SettingsLoadWarning&, const SettingsLoadWarning&) = default;
};

/// The argument of settings_update_startup_metadata.
struct StartupMetadataUpdate {
  std::optional<bool> has_seen_guide;
  std::optional<bool> has_seen_known_issues;
  std::optional<std::string> last_seen_whats_new_version;
};

// Writers: keys in declared order, absent optionals left out. Secrets are written as held;
// the store clears them first.
nlohmann::ordered_json to_json(const KubeconfigSourceRef& v);
nlohmann::ordered_json to_json(const KubernetesContextSettings& v);
nlohmann::ordered_json to_json(const HiddenKubernetesContext& v);
nlohmann::ordered_json to_json(const PersistedActiveContext& v);
nlohmann::ordered_json to_json(const ShellProfile& v);
nlohmann::ordered_json to_json(const AppSettings& v);
nlohmann::ordered_json to_json(const SettingsLoadWarning& v);

/// The lenient reader of `kubernetesSavableContextsSetting`: drops the entries that do not
/// decode and warns once with their count. Only a value that is not an array fails.
json::Decoded<std::vector<KubernetesContextSettings>> deserialize_context_settings(const nlohmann::json& value);

/// Removes `socksProxyPassword` and the values of secret headers.
void clear_proxy_secrets(AppSettings& settings);

/// "unknown field `x`, expected `a` or `b`" (more: "expected one of `a`, `b`, `c`").
std::string unknown_field_message(std::string_view key, std::span<const std::string_view> fields);
/// Refuses an object key outside `fields`.
json::Decoded<void> refuse_unknown_fields(const nlohmann::json& object, std::span<const std::string_view> fields);

// ---------------------------------------------------------------------------------------
// Store

/// What the settings need of the key/value store and the application's directories. The
/// default finds settings.json in the local data directory; tests point it elsewhere or make
/// a step fail.
class SettingsStorage {
 public:
  virtual ~SettingsStorage() = default;
  /// The store of settings.json (one per path in the process).
  virtual Result<std::shared_ptr<kv_store::Store>> open_store();
  /// Writes the store file.
  virtual Result<void> save_store(kv_store::Store& store);
  /// The directory of the recovery files.
  virtual Result<std::filesystem::path> local_data_dir();
};

/// Storage rooted in a fixed directory instead of the local data directory.
class DirectoryStorage : public SettingsStorage {
 public:
  explicit DirectoryStorage(std::filesystem::path dir) : m_dir(std::move(dir)) {}
  Result<std::filesystem::path> local_data_dir() override { return m_dir; }

 private:
  std::filesystem::path m_dir;
};

class SettingsState;

/// Proof that the caller holds the store lock.
class StoreGuard {
 public:
  explicit StoreGuard(SettingsState& state);

 private:
  std::unique_lock<std::mutex> m_lock;
};

/// The managed state: the store lock (held for the whole of every settings read or write)
/// and the load warning behind its own lock, always taken after the store lock.
class SettingsState {
 public:
  explicit SettingsState(std::shared_ptr<SettingsStorage> storage = std::make_shared<SettingsStorage>())
      : m_storage(std::move(storage)) {}
  SettingsState(const SettingsState&) = delete;
  SettingsState& operator=(const SettingsState&) = delete;

  [[nodiscard]] SettingsStorage& storage() const noexcept { return *m_storage; }

 private:
  friend class StoreGuard;
  friend class SettingsManager;
  enum class Slot { not_raised, pending, taken };

  std::shared_ptr<SettingsStorage> m_storage;
  std::mutex m_store_lock;
  std::mutex m_warning_lock;
  Slot m_slot = Slot::not_raised;
  std::optional<SettingsLoadWarning> m_warning;
};

class SettingsManager {
 public:
  /// A complete copy without proxy secrets; fails only when the store, the recovery
  /// directory or the preservation of older entries fails, never on a damaged document.
  static Result<AppSettings> get_settings(SettingsState& state);
  static Result<AppSettings> get_settings_unlocked(SettingsState& state, const StoreGuard& held);
  /// The pending warning, at most once a run.
  static std::optional<SettingsLoadWarning> take_load_warning(SettingsState& state);

  /// Replaces the whole document, minus proxy secrets, keeping the stored startup metadata;
  /// a failed write puts the previous document back.
  static Result<void> set_settings(SettingsState& state, const AppSettings& settings);
  /// The page's save: as set_settings, but the keys only the back end writes keep their
  /// stored values, so a page that read the document before an activation cannot undo it.
  static Result<void> set_page_settings(SettingsState& state, const AppSettings& settings);
  /// Loads, lets `change` edit the copy, and saves it by the rules of set_settings, all
  /// under one hold of the store lock, so no other save can land in between. `change`
  /// returns false to leave the stored document as it is.
  static Result<void> update_settings(SettingsState& state, const std::function<bool(AppSettings&)>& change);
  /// The front end's combined save (see secrets::save_with_proxy_changes); defined with the
  /// proxy secrets, which it needs.
  static tl::expected<void, secrets::SettingsTransactionError> set_settings_with_proxy_secrets(
      SettingsState& state, secrets::ProxyCredentialStore& store, const AppSettings& settings,
      std::vector<secrets::ProxySecretChange> changes);

  /// The stored value as it is (after older entries were preserved), or none.
  static Result<std::optional<nlohmann::json>> stored_settings_value(SettingsState& state, const StoreGuard& held);
  /// The document as the stored JSON object, proxy secrets cleared.
  static Result<nlohmann::json> prepare_settings_value(const AppSettings& settings);
  /// Stores the value under "appSettings" (none removes the key) and saves the file.
  static Result<void> persist_settings_value(SettingsState& state, const StoreGuard& held,
                                             const std::optional<nlohmann::json>& value);
  /// The debug and info lines of a save.
  static void log_save(const AppSettings& settings);
  static Result<void> persist_or_restore(SettingsState& state, const StoreGuard& held, const nlohmann::json& value,
                                         const std::optional<nlohmann::json>& previous);

 private:
  static Result<void> save_prepared(SettingsState& state, const StoreGuard& held, const AppSettings& settings,
                                    bool from_page);
  static void raise_warning(SettingsState& state, const nlohmann::json& stored, std::vector<std::string> reset_fields,
                            bool reset_all);
};

/// The new value takes the stored startup-metadata keys over.
void preserve_startup_metadata(nlohmann::json& value, const nlohmann::json& stored);
/// The new value takes the stored keys that only the back end writes over (the last active
/// context); a key the stored value lacks is dropped from the new one.
void preserve_back_end_keys(nlohmann::json& value, const nlohmann::json& stored);

Result<void> settings_update_startup_metadata(SettingsState& state, const StartupMetadataUpdate& update);

/// The settings document's commands (settings_get, settings_take_load_warning, settings_set,
/// settings_update_startup_metadata), bound to `state`. The shells and the proxy secrets
/// have tables of their own.
std::vector<dispatcher::CommandDesc> commands(SettingsState& state);

}  // namespace quelmar::settings

namespace quelmar::json {

/// A secret text. A value of the wrong type is described by its type alone, so the error
/// text never repeats what may be a secret.
template <>
struct Decoder<SecretString> {
  static Decoded<SecretString> decode(const Json& v);
};
template <>
struct Decoder<settings::KubeconfigSourceRef> {
  static Decoded<settings::KubeconfigSourceRef> decode(const Json& v);
};
template <>
struct Decoder<settings::KubernetesContextSettings> {
  static Decoded<settings::KubernetesContextSettings> decode(const Json& v);
};
template <>
struct Decoder<settings::HiddenKubernetesContext> {
  static Decoded<settings::HiddenKubernetesContext> decode(const Json& v);
};
template <>
struct Decoder<settings::PersistedActiveContext> {
  static Decoded<settings::PersistedActiveContext> decode(const Json& v);
};
template <>
struct Decoder<settings::SupportedShellType> {
  static Decoded<settings::SupportedShellType> decode(const Json& v);
};
template <>
struct Decoder<settings::ShellProfile> {
  static Decoded<settings::ShellProfile> decode(const Json& v);
};
template <>
struct Decoder<settings::AppSettings> {
  static Decoded<settings::AppSettings> decode(const Json& v);
};
template <>
struct Decoder<settings::StartupMetadataUpdate> {
  static Decoded<settings::StartupMetadataUpdate> decode(const Json& v);
};

}  // namespace quelmar::json
