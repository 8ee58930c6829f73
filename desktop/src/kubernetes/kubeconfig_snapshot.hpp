/// The snapshot kubeconfig (the private copy of the active kubeconfig that terminals and
/// kubectl completion use) and the system's writes into the user's own kubeconfig files:
/// the selection write, the mirroring of edits made to the snapshot back into the source,
/// and the atomic, mode-keeping replacement both use. Layout-keeping rendering is
/// kubeconfig_text_patch's; deciding when to write is the callers'. Blocking file work on
/// the caller's thread (command tasks, the blocking pool, the watcher thread).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "app/error.hpp"
#include "base/io_error.hpp"
#include "kube/kubeconfig.hpp"
#include "yaml/value.hpp"

namespace quelmar::dispatcher {
struct CommandDesc;
}
namespace quelmar::kubeconfig_watcher {
class KubeconfigWatcherState;
}

namespace quelmar::kubeconfig_snapshot {

inline constexpr std::string_view snapshot_file_name = "active-kubeconfig.yaml";
inline constexpr std::string_view no_parent_directory_message = "Source kubeconfig has no parent directory";

// ---------------------------------------------------------------------------------------
// Selection as written in a kubeconfig document (read without the kubeconfig schema)

/// Context name -> its `context.namespace` when that is a string; a later entry of the same
/// name replaces an earlier one.
std::map<std::string, std::optional<std::string>> collect_context_namespaces(const yaml::Value& document);

struct SelectionFields {
  /// The top-level `current-context` when it is a string.
  std::optional<std::string> current_context;
  std::map<std::string, std::optional<std::string>> namespaces;

  static SelectionFields of(const yaml::Value& document);
  /// None when the text is not one YAML document.
  static std::optional<SelectionFields> from_yaml(std::string_view text);

  friend bool operator==(const SelectionFields&, const SelectionFields&) = default;
};

// ---------------------------------------------------------------------------------------
// The snapshot

/// How the snapshot's writes reach the kubeconfig watcher, so that it does not take them for
/// a terminal's edit: a time-only own-write marker before the write, then a marker from the
/// exact bytes written (and the snapshot watched). The watcher's state implements it.
class SnapshotWriteObserver {
 public:
  virtual void before_snapshot_write() = 0;
  virtual void after_snapshot_write(std::string_view bytes) = 0;

 protected:
  ~SnapshotWriteObserver() = default;
};

/// <local data dir>/active-kubeconfig.yaml, creating the directory when missing.
Result<std::filesystem::path> snapshot_kubeconfig_path();

/// Refreshes the snapshot from the source file: its bytes unchanged, unless the file names
/// certificate, key, token-file or exec command paths relative to its own folder; then the
/// parsed file is written with those paths made absolute, since the snapshot lives
/// elsewhere. `watcher` may be null (not started yet): no markers, no watch request.
Result<void> copy_to_snapshot(SnapshotWriteObserver* watcher, const std::string& source_path);

/// Writes the in-memory kubeconfig (relative paths made absolute) as the snapshot.
Result<void> write_config_to_snapshot(SnapshotWriteObserver* watcher, const kube::Kubeconfig& config);

/// Brings the snapshot up to date after the active kubeconfig changed: the in-memory copy
/// written out when there is one (the file does not hold what memory does), else a plain copy
/// of the source file. A failure does not stop the caller: it is logged at Warn as
/// `failure_warning` under `log_target`.
void refresh_snapshot(SnapshotWriteObserver* watcher, const std::string& source_path,
                      const std::optional<kube::Kubeconfig>& in_memory, std::string_view log_target,
                      std::string_view failure_warning);

/// get_snapshot_kubeconfig_path
std::vector<dispatcher::CommandDesc> commands();

// ---------------------------------------------------------------------------------------
// Writes into the user's kubeconfig files

/// The whole file, as bytes: a regular file of at most `kube::max_kubeconfig_bytes`.
tl::expected<std::string, IoError> read_file_bytes(const std::string& path);

/// Replaces the file at `path` (a symbolic link is written through to its target) with what
/// `fill` writes: the target must be an existing, writable regular file; the new file takes
/// its mode and is flushed with its directory. A failure leaves the file as it was and no
/// temporary file behind (a failed directory flush is reported after the replacement).
tl::expected<void, IoError> write_source_atomically(const std::string& path,
                                                    const std::function<tl::expected<void, IoError>(int)>& fill);

struct SelectionWriteResult {
  /// The text written; none when the file already held the selection.
  std::optional<std::string> text;
  /// The file has the context, with a `context` mapping.
  bool context_found = false;
};

/// Makes `context_name` the file's current-context and, when given, sets that context's
/// namespace, keeping the file's layout. Nothing is written when nothing changes.
Result<SelectionWriteResult> write_selection_to_source(const std::string& path, const std::string& context_name,
                                                       const std::optional<std::string>& namespace_name);

// ---------------------------------------------------------------------------------------
// Mirroring edits made to the snapshot into the source

/// The string `name` values of the entries of one top-level sequence.
std::set<std::string> named_entries(const yaml::Value& document, std::string_view section);

/// Appends to `working` the entries of `clusters`, `users` and `contexts` of `snapshot`
/// whose names `working` does not have. Whether anything was appended.
bool append_new_named_entries(yaml::Value& working, const yaml::Value& snapshot);

struct MirrorError {
  enum class Kind {
    read,   // a file could not be read or parsed; nothing was written
    write,  // the new source text could not be rendered or written
  };
  Kind kind;
  QuelmarError error;
};

/// Nothing to do (none), or the content digest of the source text written.
using MirrorResult = tl::expected<std::optional<std::uint64_t>, MirrorError>;

/// Carries new clusters, users and contexts, and (only with a baseline) a current-context
/// or context namespace changed since the baseline, from the snapshot into the source.
MirrorResult mirror_user_fields_to_source(const std::filesystem::path& snapshot_path,
                                          const std::filesystem::path& source_path,
                                          const std::optional<SelectionFields>& previous);

}  // namespace quelmar::kubeconfig_snapshot
