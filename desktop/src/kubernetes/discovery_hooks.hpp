/// What the session needs of kubeconfig discovery, which is built on top of it: seeding and
/// following the active discovered context, and reading the kubeconfig a source names for
/// the exec credential checks. Kubeconfig management implements it; the builder binds one
/// instance into the session's command tables. Called from command tasks; the read blocks.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/error.hpp"
#include "kube/kubeconfig.hpp"

namespace quelmar::settings {
struct KubeconfigSourceRef;
}

namespace quelmar::kubernetes {

/// The kubeconfig that a source names, read for the exec credential checks.
struct ExecPreflightSource {
  kube::Kubeconfig config;
  std::string kubeconfig_path;
  std::string resolved_path;
  std::optional<std::string> wsl_distro;
};

class DiscoveryHooks {
 public:
  virtual ~DiscoveryHooks() = default;

  /// Makes the kubeconfig's current context the active discovered context unless one is set.
  virtual boost::asio::awaitable<void> seed_active_context(const kube::Kubeconfig& config, const std::string& path,
                                                           const std::optional<std::string>& wsl_distro) = 0;
  virtual Result<ExecPreflightSource> read_source_for_exec_preflight(const settings::KubeconfigSourceRef& source) = 0;
  /// After a reload took a terminal's context: the active discovered context follows it and
  /// becomes the last active context. Failures are logged, not returned.
  virtual boost::asio::awaitable<void> follow_terminal_context(std::string context_name) = 0;
};

}  // namespace quelmar::kubernetes
