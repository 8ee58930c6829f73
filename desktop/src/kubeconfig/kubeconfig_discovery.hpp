/// Kubeconfig discovery: which kubeconfig files the user works with (KUBECONFIG or the
/// default file, plus the settings' custom paths), the contexts in them as DiscoveredContext
/// records, the discovered list and the active context (KubeconfigDiscoveryState), the
/// discovery cache in kubeconfig-discovery.json, and the three discovery commands. Context
/// activation is another module's. Commands run as tasks; the file reads are blocking.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "json/json.hpp"
#include "kube/kubeconfig.hpp"
#include "kubernetes/kubeconfig_files.hpp"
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

struct DiscoveryResult {
  std::vector<DiscoveredContext> contexts;
  bool wsl_probe_started = false;
  bool served_from_cache = false;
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
std::vector<DiscoveredContext> discover_native_and_custom(const std::vector<std::string>& custom_paths);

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

/// discover_kubeconfigs, discover_kubeconfigs_preview, get_active_discovered_context, bound
/// to the states they use (the watcher once it has started).
std::vector<dispatcher::CommandDesc> commands(KubeconfigDiscoveryState& discovery, kubernetes::KubeState& kube,
                                             settings::SettingsState& settings_state,
                                             const dispatcher::LateState<kubeconfig_watcher::KubeconfigWatcherState>& watcher);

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
