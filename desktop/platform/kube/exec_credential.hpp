/// Exec credential plugins (client.authentication.k8s.io v1 and v1beta1): runs the plugin
/// named in a kubeconfig user with an argv vector, its environment and KUBERNETES_EXEC_INFO,
/// reads the ExecCredential it prints, and caches the credential until it expires. Whether a
/// plugin may run at all is the caller's decision. Plugin output is never logged or put into
/// an error text. Blocking (runs a child process): call it from the blocking pool.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "base/secret_string.hpp"
#include "kube/client_config.hpp"

namespace quelmar::kube {

inline constexpr auto exec_plugin_time_limit = std::chrono::seconds{60};

struct ExecCredential {
  std::optional<SecretString> token;
  std::optional<std::string> client_certificate_pem;
  std::optional<SecretString> client_key_pem;
  std::optional<std::chrono::system_clock::time_point> expires;
};

struct ExecError {
  std::string message;
};

struct ExecRunOptions {
  /// Whether a terminal is there for interactive plugins. The desktop application has none.
  bool stdin_is_terminal = false;
  std::chrono::milliseconds time_limit = exec_plugin_time_limit;
};

/// Runs the plugin of `config.exec` once.
tl::expected<ExecCredential, ExecError> run_exec_plugin(const ClientConfig& config, const ExecRunOptions& options = {});

/// One client's credential: reused until it expires (or until `invalidate`, after the
/// server refused it), then the plugin runs again. Thread-safe.
class ExecCredentialCache {
 public:
  explicit ExecCredentialCache(ExecRunOptions options = {}) : m_options(options) {}
  tl::expected<ExecCredential, ExecError> get(const ClientConfig& config);
  void invalidate();

 private:
  ExecRunOptions m_options;
  std::mutex m_lock;
  std::optional<ExecCredential> m_cached;
};

}  // namespace quelmar::kube
