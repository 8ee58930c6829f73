/// Kubeconfig discovery: which kubeconfig files the user works with (KUBECONFIG or the
/// default file, plus the settings' custom paths), the contexts in them as DiscoveredContext
/// records, the discovered list and the active context (KubeconfigDiscoveryState), the
/// discovery cache in kubeconfig-discovery.json, and the three discovery commands. Context
/// activation is another module's. Commands run as tasks; the file reads are blocking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/dispatcher.hpp"
#include "json/json.hpp"
#include "json/nlohmann.hpp"
#include "kube/kubeconfig.hpp"
#include "kubernetes/discovery_hooks.hpp"
#include "runtime/async_mutex.hpp"
#include "settings/settings.hpp"

namespace quelmar::dispatcher {
struct CommandDesc;
}

namespace quelmar::kubernetes {
class KubeState;
}
namespace quelmar::kubeconfig_watcher {
class KubeconfigWatcherState;
using WatcherSlot = dispatcher::LateState<KubeconfigWatcherState>;
}  // namespace quelmar::kubeconfig_watcher
namespace quelmar::context_transaction {
class ContextTransactionState;
}

namespace quelmar::kubeconfig_discovery {

inline constexpr std::string_view log_target = "quelmar_ide_lib::kubeconfig_discovery";
inline constexpr std::string_view cache_file_name = "kubeconfig-discovery.json";
inline constexpr std::string_view cache_key = "contexts";

// ---------------------------------------------------------------------------------------
// Records

/// Where a kubeconfig comes from: the settings' source record, the same JSON form and
/// the same equality (variant and every field, texts compared byte for byte).
using KubeconfigSource = settings::KubeconfigSourceRef;

struct AuthType {
  enum class Kind { cert_or_token, exec_based };
  Kind kind = Kind::cert_or_token;
  std::string command;  // exec_based: as written, empty when the exec section names none

  static AuthType cert_or_token() { return {}; }
  static AuthType exec_based(std::string command) { return {Kind::exec_based, std::move(command)}; }
  friend bool operator==(const AuthType&, const AuthType&) = default;
};

struct DiscoveredContext {
  std::string name;
  std::string cluster_name;
  std::string cluster_server;
  KubeconfigSource source;
  AuthType auth_type;
  /// The cluster's proxy-url without the password of its user-info.
  std::optional<std::string> cluster_proxy_url;
  friend bool operator==(const DiscoveredContext&, const DiscoveredContext&) = default;
};

enum class WslMode { cached, reprobe_existing, full_rescan, local_only };

/// A listed kubeconfig file that exists but cannot be read or parsed, with the reader's
/// text (which names the line and column of a YAML error), so the page can offer it to the
/// editor.
struct UnreadableKubeconfig {
  std::string path;
  std::string error;
  friend bool operator==(const UnreadableKubeconfig&, const UnreadableKubeconfig&) = default;
};

struct DiscoveryResult {
  std::vector<DiscoveredContext> contexts;
  bool wsl_probe_started = false;
  bool served_from_cache = false;
  /// Written as "unreadableFiles", after the other keys; empty when served from the cache.
  std::vector<UnreadableKubeconfig> unreadable_files;
};

nlohmann::ordered_json to_json(const AuthType& v);
nlohmann::ordered_json to_json(const DiscoveredContext& v);
nlohmann::ordered_json to_json(const std::vector<DiscoveredContext>& v);
nlohmann::ordered_json to_json(const DiscoveryResult& v);

// ---------------------------------------------------------------------------------------
// State

/// The discovered list and the active context, each behind its own async mutex; the two
/// are never held together.
class KubeconfigDiscoveryState {
 public:
  KubeconfigDiscoveryState() = default;
  KubeconfigDiscoveryState(const KubeconfigDiscoveryState&) = delete;
  KubeconfigDiscoveryState& operator=(const KubeconfigDiscoveryState&) = delete;

  runtime::AsyncMutex discovered_mutex;
  std::vector<DiscoveredContext> discovered;  // guarded by discovered_mutex

  runtime::AsyncMutex active_mutex;
  std::optional<DiscoveredContext> active;  // guarded by active_mutex

  /// Makes `context` active unless one is set already.
  boost::asio::awaitable<void> seed_active_if_unset(DiscoveredContext context);
};

// ---------------------------------------------------------------------------------------
// Operations

/// KUBECONFIG split at ":" (empty entries kept, non-UTF-8 ones dropped), or the default
/// kubeconfig path when it is unset or empty.
std::vector<std::string> native_kubeconfig_file_paths();

/// The native entries then the custom paths, trimmed, empty ones dropped, each text once.
std::vector<std::string> local_kubeconfig_file_paths(const std::vector<std::string>& custom_paths);

using ExecPreflightSource = kubernetes::ExecPreflightSource;

/// Reads the file a source names (blocking): "WSL is not available on this platform" for a
/// WSL source, "Failed to read kubeconfig '{path}': {error}" when it cannot be read or parsed.
Result<ExecPreflightSource> read_source_for_exec_preflight(const KubeconfigSource& source);

std::vector<DiscoveredContext> extract_contexts(const kube::Kubeconfig& config, const KubeconfigSource& source);

/// Every context of the native files (never de-duplicated), then those of the custom paths
/// that the list does not hold yet (same name and source).
/// Files that exist but do not read go to `unreadable` when given, each path once.
/// Reads the files one after another on the calling thread (blocking).
std::vector<DiscoveredContext> discover_native_and_custom(const std::vector<std::string>& custom_paths,
                                                          std::vector<UnreadableKubeconfig>* unreadable = nullptr);

/// The same list, the same log lines and the same `unreadable` entries, with the files read and
/// parsed on the blocking pool, several at once. What the discovery commands use.
boost::asio::awaitable<std::vector<DiscoveredContext>> discover_native_and_custom_concurrently(
    std::vector<std::string> custom_paths, std::vector<UnreadableKubeconfig>* unreadable);

std::optional<DiscoveredContext> try_match_active_context(const std::vector<DiscoveredContext>& contexts,
                                                          const std::optional<settings::PersistedActiveContext>& last,
                                                          const std::string& active_path);

std::optional<DiscoveredContext> synthesize_active_from_kubeconfig(const kube::Kubeconfig& config,
                                                                   const std::string& path,
                                                                   const std::optional<std::string>& wsl_distro);

/// The cached list; empty when the store cannot be opened or any element does not decode.
std::vector<DiscoveredContext> load_persisted_contexts();
/// Failures are logged as "(non-fatal)" warnings.
void save_persisted_contexts(const std::vector<DiscoveredContext>& contexts);

// ---------------------------------------------------------------------------------------
// Context activation and the connection test

/// How the activation puts the page's proxy plan into force for the new context; the
/// proxies module implements it. The activation never looks inside a plan.
class ContextProxyPlans {
 public:
  /// The reader's error text when the value is not a plan.
  [[nodiscard]] virtual std::optional<std::string> plan_decode_error(const nlohmann::json& plan) const = 0;
  /// Applies a plan that decoded: the set-up report as JSON, or an error.
  virtual boost::asio::awaitable<Result<nlohmann::ordered_json>> apply_plan(const nlohmann::json& plan,
                                                                            const std::string& context_name,
                                                                            std::uint64_t transaction_id) = 0;

 protected:
  ~ContextProxyPlans() = default;
};

/// The context of that name in the file a source names (blocking).
Result<DiscoveredContext> resolve_context_from_source(const KubeconfigSource& source, const std::string& name);

/// Records the activated context as the settings' last active context, with the source file's
/// own current-context; failures are logged as "(non-fatal)" warnings.
void persist_last_active_context(settings::SettingsState& settings_state, const DiscoveredContext& context);

/// After a reload took the context a terminal switched to: the active discovered context
/// follows it (from the discovered list, else from the source file) and is persisted as the
/// last active context, unless the active context changed meanwhile. Failures are logged.
boost::asio::awaitable<void> follow_terminal_context(KubeconfigDiscoveryState& discovery,
                                                     settings::SettingsState& settings_state, std::string context_name);

/// test_kubeconfig_connection: "v{major}.{minor}" of the context's API server.
boost::asio::awaitable<Result<std::string>> test_kubeconfig_connection(kubernetes::KubeState& kube,
                                                                       const KubeconfigSource& source,
                                                                       const std::string& context_name);

/// set_active_discovered_context and test_kubeconfig_connection, bound to their states.
std::vector<dispatcher::CommandDesc> activation_commands(KubeconfigDiscoveryState& discovery,
                                                         kubernetes::KubeState& kube,
                                                         settings::SettingsState& settings_state,
                                                         const kubeconfig_watcher::WatcherSlot& watcher,
                                                         context_transaction::ContextTransactionState& transactions,
                                                         ContextProxyPlans& proxy_plans);

/// discover_kubeconfigs, discover_kubeconfigs_preview, get_active_discovered_context, bound
/// to the states they use (the watcher once it has started).
std::vector<dispatcher::CommandDesc> commands(KubeconfigDiscoveryState& discovery, kubernetes::KubeState& kube,
                                              settings::SettingsState& settings_state,
                                              const kubeconfig_watcher::WatcherSlot& watcher);

}  // namespace quelmar::kubeconfig_discovery

namespace quelmar::json {
template <>
struct Decoder<kubeconfig_discovery::AuthType> {
  static Decoded<kubeconfig_discovery::AuthType> decode(const Json& v);
};
template <>
struct Decoder<kubeconfig_discovery::DiscoveredContext> {
  static Decoded<kubeconfig_discovery::DiscoveredContext> decode(const Json& v);
};
template <>
struct Decoder<kubeconfig_discovery::WslMode> {
  static Decoded<kubeconfig_discovery::WslMode> decode(const Json& v);
};
}  // namespace quelmar::json
