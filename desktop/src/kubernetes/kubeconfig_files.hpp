/// What the session needs of kubeconfig management, which is built on top of it: the
/// kubeconfig watcher's own-write markers and notices, the snapshot kubeconfig, the
/// layout-keeping selection write into a source file, the discovered active context and the
/// exec preflight read. Kubeconfig management implements it; the builder binds one instance
/// into the session's command table. Callable from any thread; the file operations block.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

/// What a selection write into a source file did.
struct SourceSelectionWrite {
  /// The file holds the named context (written now, or already selected).
  bool context_found = false;
  /// The exact bytes written; none when the file was left as it was.
  std::optional<std::string> text;
};

class KubeconfigFiles {
 public:
  virtual ~KubeconfigFiles() = default;

  // The kubeconfig watcher; each does nothing while no watcher runs.
  virtual void notify_active_path_changed(const std::string& path) = 0;
  /// A time-only own-write marker on the active source, set before writing it.
  virtual void mark_source_write() = 0;
  virtual void clear_source_write_mark() = 0;
  /// A content marker from the bytes just written to the source.
  virtual void note_source_written(std::string_view bytes) = 0;
  /// Has the page told that a write of the source failed.
  virtual void notify_source_write_failed() = 0;
  /// The context a terminal last switched to in the snapshot, taken (the record is cleared).
  virtual std::optional<std::string> take_terminal_context() = 0;
  virtual void clear_terminal_context() = 0;

  // The snapshot kubeconfig.
  /// Refreshes the snapshot from the source file.
  virtual Result<void> copy_to_snapshot(const std::string& source_path) = 0;
  /// Writes the in-memory kubeconfig as the snapshot.
  virtual Result<void> write_config_to_snapshot(const kube::Kubeconfig& config) = 0;
  /// Writes current-context (and the context's namespace, when given) into the file,
  /// keeping its text layout.
  virtual Result<SourceSelectionWrite> write_selection_to_source(const std::string& source_path,
                                                                 const std::string& context_name,
                                                                 const std::optional<std::string>& namespace_name) = 0;

  // Discovery.
  /// Makes the kubeconfig's current context the active discovered context unless one is set.
  virtual boost::asio::awaitable<void> seed_active_context(const kube::Kubeconfig& config, const std::string& path,
                                                           const std::optional<std::string>& wsl_distro) = 0;
  virtual Result<ExecPreflightSource> read_source_for_exec_preflight(const settings::KubeconfigSourceRef& source) = 0;
  /// After a reload took a terminal's context: the active discovered context follows it and
  /// becomes the last active context. Failures are logged, not returned.
  virtual boost::asio::awaitable<void> follow_terminal_context(std::string context_name) = 0;
};

}  // namespace quelmar::kubernetes
