/// Trust of exec credential plugins: the description the user confirms, the fingerprint of
/// a plugin configuration (SHA-256 over a fixed JSON rendering of the plugin, its context,
/// user and kubeconfig file), the trusted set in memory and in exec-credential-trust.json,
/// and the refusal of untrusted plugins before any client is built. The set sits behind a
/// blocking read-write lock never held across an await.
#pragma once

#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "app/error.hpp"
#include "kube/kubeconfig.hpp"

namespace quelmar::kubernetes {
class DiscoveryHooks;
}

namespace quelmar::exec_credential_trust {

/// Names the fingerprint material and its version; stored fingerprints depend on it.
inline constexpr std::string_view material_domain = "quelmar-exec-credential-trust-v1";

struct SelectedUser {
  std::optional<std::string> name;
  const kube::AuthInfo* settings = nullptr;  // points into the kubeconfig
};

Result<SelectedUser> selected_user(const kube::Kubeconfig& config, std::string_view context_name);

/// Each entry with its keys sorted.
std::optional<std::vector<std::vector<std::pair<std::string, std::string>>>> sorted_environment(
    const std::optional<std::vector<kube::StringPairs>>& env);

struct ExecCredentialDescription {
  std::string fingerprint;
  std::string context_name;
  std::string user_name;
  std::string source_file;
  std::string resolved_source_file;
  std::string execution_environment;
  std::optional<std::string> configured_command;
  std::vector<std::string> configured_arguments;
  std::string effective_command;
  std::vector<std::string> effective_arguments;
  std::vector<std::vector<std::pair<std::string, std::string>>> configured_environment;
  std::vector<std::string> excluded_inherited_environment;
  std::optional<std::string> api_version;
  std::optional<std::string> interactive_mode;
  bool provide_cluster_info = false;
};

/// The camelCase JSON the front end shows, keys in fixed order.
std::string description_json(const ExecCredentialDescription& d);

Result<std::optional<ExecCredentialDescription>> describe_exec_credential(const kube::Kubeconfig& config,
                                                                          std::string_view context_name,
                                                                          std::string_view source_file,
                                                                          std::string_view resolved_source_file,
                                                                          const std::optional<std::string>& wsl_distro);

/// The trust store document, inside the local data directory.
inline constexpr std::string_view trust_store_file = "exec-credential-trust.json";

class ExecCredentialTrustState {
 public:
  /// Fills the set from the store; an unreadable store trusts nothing.
  void load(const std::filesystem::path& store_path);
  [[nodiscard]] bool is_trusted(const std::string& fingerprint) const;
  Result<void> require_trusted(const kube::Kubeconfig& config, std::string_view context_name,
                               std::string_view kubeconfig_path, const std::optional<std::string>& wsl_distro) const;
  Result<void> trust(const std::filesystem::path& store_path, const std::string& fingerprint);

 private:
  mutable std::shared_mutex m_lock;
  std::set<std::string> m_fingerprints;
};

/// inspect_exec_credential and trust_exec_credential over the session's trust set;
/// `store_path` gives the trust store document, `discovery` reads the kubeconfig a source names.
std::vector<dispatcher::CommandDesc> commands(ExecCredentialTrustState& trust_state,
                                              std::function<Result<std::filesystem::path>()> store_path,
                                              kubernetes::DiscoveryHooks& discovery);

}  // namespace quelmar::exec_credential_trust
