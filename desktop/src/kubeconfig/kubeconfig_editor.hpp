/// The kubeconfig editor's back end: which files the page may open (the discovered local
/// kubeconfig files and the active kubeconfig), reading one with its SHA-256, checking the
/// existence of the files it names, and saving edited text with a conflict check against
/// the disk, a backup of the old file (five kept per file) and an atomic owner-only
/// replacement. Keeps no state between commands. Commands run as tasks; the file work runs
/// on the blocking pool and only ever opens regular files, without blocking.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "app/error.hpp"
#include "base/io_error.hpp"
#include "json/nlohmann.hpp"
#include "settings/settings.hpp"

namespace quelmar::dispatcher {
struct CommandDesc;
}
namespace quelmar::kubernetes {
class KubeState;
}

namespace quelmar::kubeconfig_editor {

inline constexpr std::string_view log_target = "quelmar_ide_lib::kubeconfig_editor";
inline constexpr std::size_t max_checked_paths = 64;
/// Where Windows exposes the WSL distributions' files: two backslashes, the share's host
/// name and one backslash.
inline constexpr std::string_view wsl_share_prefix = "\\\\wsl.localhost\\";
inline constexpr std::string_view backup_dir_name = "kubeconfig-backups";
inline constexpr std::size_t backups_kept_per_file = 5;
inline constexpr unsigned backup_name_attempts = 1000;

using KubeconfigSource = settings::KubeconfigSourceRef;
template <class T>
using IoResult = tl::expected<T, IoError>;

struct KubeconfigEditorFile {
  std::string content;  // the bytes as UTF-8, invalid sequences replaced
  std::string path;
  std::string sha256;  // of the raw bytes
  bool is_wsl = false;
  bool is_writable = false;
};

struct KubeconfigEditorWriteResult {
  enum class Outcome { written, conflict };
  Outcome outcome = Outcome::written;
  std::string sha256;                      // written: of the bytes written
  std::optional<std::string> backup_path;  // written: the backup this save made
  std::string disk_sha256;                 // conflict: of the file on disk, "" when missing

  static KubeconfigEditorWriteResult written(std::string sha, std::optional<std::string> backup) {
    return {Outcome::written, std::move(sha), std::move(backup), {}};
  }
  static KubeconfigEditorWriteResult conflict(std::string disk) {
    return {Outcome::conflict, {}, std::nullopt, std::move(disk)};
  }
};

struct KubeconfigPathCheck {
  std::string path;  // as requested
  bool exists = false;
};

struct ScopedPath {
  std::string path;
  bool is_wsl = false;
};

nlohmann::ordered_json to_json(const KubeconfigEditorFile& v);
nlohmann::ordered_json to_json(const KubeconfigEditorWriteResult& v);
nlohmann::ordered_json to_json(const std::vector<KubeconfigPathCheck>& v);

/// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

/// The local kubeconfig files of discovery (from the custom paths), then the trimmed active
/// path when it is not empty and not listed yet.
std::vector<std::string> allowed_native_paths(const std::vector<std::string>& custom_paths,
                                              std::string_view active_path);
/// The same from the states; unreadable settings count as no custom paths.
boost::asio::awaitable<std::vector<std::string>> allowed_native_paths(settings::SettingsState& settings_state,
                                                                      kubernetes::KubeState& kube);

/// The trimmed path when it is exactly one of the allowed ones.
Result<ScopedPath> resolve_scoped_editor_path(const KubeconfigSource& source, const std::vector<std::string>& allowed);

/// Reads a file in full, refusing anything but a regular file (a FIFO or device never
/// blocks the caller). Symbolic links are followed.
IoResult<std::string> read_regular_file(const std::filesystem::path& path);

/// kubeconfig_editor_read on a resolved path (blocking).
Result<KubeconfigEditorFile> read_editor_file(const ScopedPath& scoped);

/// kubeconfig_editor_check_paths on a resolved path (blocking).
Result<std::vector<KubeconfigPathCheck>> check_paths(const ScopedPath& scoped, const std::vector<std::string>& paths);

/// The save (blocking): conflict check, optional backup with pruning, atomic replacement.
Result<KubeconfigEditorWriteResult> write_with_conflict_check(const std::string& path, std::string_view content,
                                                              const std::optional<std::string>& expected_sha256,
                                                              bool is_wsl, const std::filesystem::path& backup_dir,
                                                              bool create_backup);

/// "{stem}-{first 8 hex digits of the path's SHA-256}-".
std::string backup_file_prefix(const std::string& path);
/// Keeps the newest five backups with this prefix; never touches other names.
void prune_backups(const std::filesystem::path& backup_dir, const std::string& prefix);
QuelmarError describe_write_failure(const std::string& path, const IoError& error);

/// kubeconfig_editor_read, kubeconfig_editor_check_paths and kubeconfig_editor_write.
std::vector<dispatcher::CommandDesc> commands(kubernetes::KubeState& kube, settings::SettingsState& settings_state);

}  // namespace quelmar::kubeconfig_editor
