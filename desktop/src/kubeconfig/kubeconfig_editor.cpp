/*
 * Serves three page commands that read a kubeconfig, check the paths it names and save edited
 * text. A command parses its arguments, resolves the requested source against the list of allowed
 * paths, hands the file work to the blocking pool and turns the result into JSON. A save reads the
 * disk, compares hashes, writes a backup, prunes older ones and replaces the file last, so a
 * failure in an earlier step leaves the kubeconfig as it was. The hash returned by a read or a
 * save is what the page passes back with its next save, to detect a change in between.
 */
#include "kubeconfig/kubeconfig_editor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>

#include "app/app_dirs.hpp"
#include "app/dispatcher.hpp"
#include "app/private_fs.hpp"
#include "base/digest.hpp"
#include "base/scope_exit.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "kube/kubeconfig.hpp"
#include "kubeconfig/kubeconfig_discovery.hpp"
#include "kubernetes/kubernetes.hpp"
#include "log/log.hpp"
#include "runtime/blocking.hpp"

namespace quelmar::kubeconfig_editor {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using dispatcher::Answer;
using dispatcher::Invocation;
using nlohmann::ordered_json;

// Used both to build backup names and to recognise them in backups_of, so after a change here
// backups with the former suffix would no longer be pruned.
constexpr std::string_view backup_suffix = ".yaml";

// The default argument is evaluated at the call, so os_error() takes errno as the failed call left
// it. A caller that runs another system call first has to save errno and pass it in.
tl::unexpected<IoError> os_error(int err = errno) {
  return tl::unexpected(IoError::from_errno(err));
}

// Whether the file could be opened for writing. Asked of the kernel's permission check, not by
// opening it: an open for writing blocks on a FIFO without a reader, and its close is reported
// to every watcher of the file as a finished write (ours included, which would announce the
// file as changed and make each open editor read it again). Only a regular file counts.
bool can_open_for_writing(const fs::path& path) {
  struct stat st {};
  // stat follows links, so a link to a regular file counts, while a dangling one gives false.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // AT_EACCESS checks with the effective user, the identity an open would use, where the default
  // is the real user.
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

// ASCII is decided by hand and the rest by a fixed C.UTF-8 table, so the answer does not depend on
// the process's locale. If that locale cannot be created, code points from 0x80 up count as not
// alphanumeric and drop out of backup names.
bool is_alphanumeric(std::uint32_t cp) {
  // Created once, on first use, and kept for the life of the process. The initialisation of a
  // local static is thread-safe, which matters because saves run on pool threads.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return utf8 != static_cast<locale_t>(nullptr) && ::iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
}

// The file name of a path text: its last component, trailing separators ignored; none for
// a path that ends in "..", or has no name at all.
std::optional<std::string> file_name_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop above stops at one character: "/" stays as it is and yields an empty name here, while
  // "/k/" has become "/k" and yields "k".
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return std::string(name);
}

// The name without the part from its last dot; a name whose only dot leads stays whole.
std::string stem_of(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// Takes plain decimal digits, without sign or blanks, so that a stray file sharing a backup's
// prefix and suffix is not taken for one. Empty text and values beyond 64 bits give none.
std::optional<std::uint64_t> parse_stamp(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. With the maximum
    // 18446744073709551615, the value 1844674407370955161 can still take the digit 5 but not 6.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

struct Backup {
  std::uint64_t stamp;
  std::string name;  // as listed
};

// The backups of one prefix in listing order; an unlistable folder has none.
std::vector<Backup> backups_of(const fs::path& dir, const std::string& prefix) {
  std::vector<Backup> found;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return found;
  ScopeExit close_listing([&] { ::closedir(listing); });
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = lossy_utf8(entry->d_name);
    // The size test demands at least one character between prefix and suffix, and keeps the
    // unsigned length in the substr below from wrapping. With the 16 characters of
    // "config-1a2b3c4d-" and 5 of suffix, a name needs at least 22.
    if (name.size() <= prefix.size() + backup_suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(backup_suffix)) {
      continue;
    }
    const auto stamp =
        parse_stamp(std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - backup_suffix.size()));
    // Keeps the raw entry name instead of the converted text used for matching, because
    // prune_backups must unlink exactly what is on disk.
    if (stamp) found.push_back({*stamp, entry->d_name});
  }
  return found;
}

// A bare "config" has an empty parent; the path itself then stands in, so that the error message
// does not quote nothing.
std::string parent_or_self(const std::string& path) {
  const auto parent = fs::path(path).parent_path();
  return parent.empty() ? path : parent.string();
}

// Makes the backup folder (and missing parents) owner-only, refusing anything that is not
// a real directory, and narrows the backups in it to their owner's read and write bits.
IoResult<void> secure_backup_dir(const fs::path& dir) {
  // Grows the path one component at a time: for "/a/b" it tries "/", "/a" and "/a/b", and EEXIST
  // marks what is already there. Existing parents keep their mode.
  fs::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return os_error();
  }
  struct stat st {};
  // EEXIST above also covers plain files and links, so the type still has to be checked. lstat
  // looks at the entry itself, which refuses a link even when it leads to a directory.
  if (::lstat(dir.c_str(), &st) != 0) return os_error();
  if (!S_ISDIR(st.st_mode)) {
    return tl::unexpected(IoError::custom(IoErrorKind::invalid_input, "backup path is not a real directory"));
  }
  // O_NOFOLLOW refuses a link that took the folder's place after the lstat. The mode changes below
  // go through this descriptor, so they reach the directory that was opened even if the path is
  // renamed meanwhile.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return tl::unexpected(IoError::custom(IoErrorKind::invalid_input, "backup path is not a real directory"));
    }
    return os_error();
  }
  if (::fchmod(fd.get(), 0700) != 0) return os_error();

  // closedir also closes the descriptor given to fdopendir, so the listing gets a duplicate and fd
  // stays usable for fstatat and fchmodat.
  const int listing_fd = ::dup(fd.get());
  if (listing_fd < 0) return os_error();
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(listing_fd);
    return os_error(err);
  }
  ScopeExit close_listing([&] { ::closedir(listing); });
  // readdir returns null both at the end and on failure, and leaves errno alone at the end.
  // Clearing it here lets the test after the loop tell the two apart.
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat est {};
    if (::fstatat(fd.get(), entry->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) return os_error();
    // Subfolders and links stay as they are; for a link, fstatat above reported the link itself
    // and not its target.
    if (!S_ISREG(est.st_mode)) continue;
    const mode_t bits = est.st_mode & 07777;
    // Any bit beyond owner read and write calls for a change, the set-id bits included: 04755
    // becomes 0600, while 0400 has nothing to remove and stays read-only.
    if ((bits & ~static_cast<mode_t>(0600)) == 0) continue;
    if (::fchmodat(fd.get(), entry->d_name, bits & 0600, 0) != 0) return os_error();
    errno = 0;
  }
  if (errno != 0) return os_error();
  return {};
}

// Writes a new file that must not exist yet; EEXIST is reported as such for the caller.
IoResult<void> write_new_file(const fs::path& file, mode_t mode, std::string_view bytes) {
  // O_CREAT with O_EXCL creates the file or fails in one step, so two saves cannot claim the same
  // name and an existing backup is not overwritten.
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return os_error();
  // Armed after the open has succeeded: on EEXIST the file belongs to another save and must stay.
  // From here on a failure removes the partial file, which would otherwise count as a backup.
  ScopeExit remove_partial([&] { ::unlink(file.c_str()); });
  // The umask can take bits away from the mode passed to open; this sets it exactly.
  if (::fchmod(fd.get(), mode) != 0) return os_error();
  if (auto written = private_fs::write_all_synced(fd.get(), bytes); !written) return written;
  // Some file systems report a write error only on close, so the file is kept once that has passed
  // too.
  if (fd.reset() != 0) return os_error();
  remove_partial.dismiss();
  return {};
}

// Stores old_bytes, the content the conflict check has hashed, instead of reading the file again,
// so the backup matches what was compared. Returns the path of the new backup.
Result<std::string> write_backup(const std::string& path, const fs::path& dir, std::string_view old_bytes) {
  if (auto secured = secure_backup_dir(dir); !secured) {
    return fail(
        QuelmarError::kubeconfig("Failed to secure backup dir '" + dir.string() + "': " + secured.error().message));
  }
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 gives a negative count, taken as 0 here because the unsigned
  // conversion would make it huge.
  std::uint64_t seconds = since_epoch.count() > 0 ? static_cast<std::uint64_t>(since_epoch.count()) : 0;
  mode_t mode = 0600;
  // Carries over the owner's read and write bits: 0640 gives 0600 and 0400 stays 0400. If the file
  // cannot be looked up, 0600 remains.
  if (struct stat st{}; ::stat(path.c_str(), &st) == 0) mode = st.st_mode & 0600;

  const std::string prefix = backup_file_prefix(path);
  // Stamps only grow: after pruning, a save in the same second must not take a freed older
  // name, which would make the new backup the oldest and prune it at once.
  for (const auto& b : backups_of(dir, prefix)) {
    // With the clock at 1000 and a backup stamped 1005, seconds becomes 1006. Listing order does
    // not matter, as the value can only rise. A stamp at the 64-bit maximum is passed over, since
    // adding one would wrap to 0.
    if (b.stamp >= seconds && b.stamp < std::numeric_limits<std::uint64_t>::max()) seconds = b.stamp + 1;
  }
  for (unsigned attempt = 0; attempt < backup_name_attempts; ++attempt) {
    // Stops before the sum below would wrap around to a small stamp.
    if (seconds > std::numeric_limits<std::uint64_t>::max() - attempt) break;
    const fs::path file = dir / (prefix + std::to_string(seconds + attempt) + std::string(backup_suffix));
    auto written = write_new_file(file, mode, old_bytes);
    if (written) {
      std::string backup = lossy_utf8(file.string());
      // Runs once the new file exists, so the new backup counts among those kept, and a failed
      // write costs no older one.
      prune_backups(dir, prefix);
      return backup;
    }
    // Another save can take the name between the listing and the open. The next number cures that;
    // other errors would only repeat.
    if (written.error().os_errno == EEXIST) continue;
    return fail(QuelmarError::kubeconfig("Failed to write backup '" + file.string() + "': " + written.error().message));
  }
  return fail(QuelmarError::kubeconfig("Failed to write backup in '" + dir.string() + "': too many name collisions"));
}

// The file a save replaces: the target of a symbolic link, else the path itself.
IoResult<fs::path> write_target(const std::string& path) {
  struct stat st {};
  // A failing lstat, as for a missing file, also gives the path itself, so that a save can create
  // the file.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return fs::path(path);
  // Follows the whole chain of links. Replacing at the link's own path would turn the link into a
  // plain file. A dangling link fails here, which ends the save.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return os_error();
  ScopeExit release([&] { std::free(resolved); });
  return fs::path(resolved);
}

// Runs a blocking step that returns a Result on the blocking pool.
template <class F>
asio::awaitable<std::invoke_result_t<F>> on_blocking_pool(F work) {
  try {
    co_return co_await runtime::blocking(std::move(work));
  } catch (const boost::system::system_error& e) {
    // Cancellation has to go on as an exception so that the awaiting task ends; other system
    // errors become a Result the page can show.
    if (e.code() == asio::error::operation_aborted) throw;
    co_return fail(QuelmarError::kubeconfig(std::string("Kubeconfig editor task failed: ") + e.what()));
  }
}

// Holds references, so both states must outlive the command handlers that share it.
struct Bound {
  kubernetes::KubeState& kube;
  settings::SettingsState& settings_state;
};

// The common gate of the three commands. The allowed list is built anew on each call, so a change
// of settings or of the active path applies from the next command on.
asio::awaitable<Result<ScopedPath>> scoped_source(const Invocation& inv, Bound& b) {
  auto source = dispatcher::arg<KubeconfigSource>(inv, "source");
  if (!source) co_return fail(source.error());
  auto allowed = co_await allowed_native_paths(b.settings_state, b.kube);
  co_return resolve_scoped_editor_path(*source, allowed);
}

// Takes inv by value because the coroutine goes on after the handler lambda has returned. b refers
// to the Bound owned by the handlers, which must outlive the task.
asio::awaitable<Answer> read_command(Invocation inv, Bound& b) {
  auto scoped = co_await scoped_source(inv, b);
  if (!scoped) co_return Answer::error(scoped.error());
  auto work = [scoped = std::move(*scoped)] { return read_editor_file(scoped); };
  auto pending = on_blocking_pool(std::move(work));
  auto done = co_await std::move(pending);
  if (!done) co_return Answer::error(done.error());
  co_return Answer::value(to_json(*done));
}

asio::awaitable<Answer> check_paths_command(Invocation inv, Bound& b) {
  auto paths = dispatcher::arg<std::vector<std::string>>(inv, "paths");
  if (!paths) co_return Answer::error(paths.error());
  // Refused before the allowed paths are collected; check_paths repeats the limit for direct
  // callers.
  if (paths->size() > max_checked_paths) {
    co_return Answer::error(QuelmarError::kubeconfig("Too many paths to check (" + std::to_string(paths->size()) +
                                                     " > " + std::to_string(max_checked_paths) + ")"));
  }
  auto scoped = co_await scoped_source(inv, b);
  if (!scoped) co_return Answer::error(scoped.error());
  auto work = [scoped = std::move(*scoped), paths = std::move(*paths)] { return check_paths(scoped, paths); };
  auto pending = on_blocking_pool(std::move(work));
  auto done = co_await std::move(pending);
  if (!done) co_return Answer::error(done.error());
  co_return Answer::value(to_json(*done));
}

// Arguments are parsed in a fixed order before any path work, and the first bad one is the answer.
// An expectedSha256 without a value means a save without a conflict check.
asio::awaitable<Answer> write_command(Invocation inv, Bound& b) {
  auto content = dispatcher::arg<std::string>(inv, "content");
  if (!content) co_return Answer::error(content.error());
  auto expected = dispatcher::optional_arg<std::string>(inv, "expectedSha256");
  if (!expected) co_return Answer::error(expected.error());
  auto create_backup = dispatcher::arg<bool>(inv, "createBackup");
  if (!create_backup) co_return Answer::error(create_backup.error());
  auto scoped = co_await scoped_source(inv, b);
  if (!scoped) co_return Answer::error(scoped.error());
  auto data_dir = app_dirs::local_data_dir();
  if (!data_dir) {
    co_return Answer::error(QuelmarError::kubeconfig("Failed to get app data dir: " + data_dir.error().message()));
  }
  // The closure owns all it needs, as it runs on a pool thread. Backups go under the application's
  // data directory, so they do not pile up beside the kubeconfig.
  auto work = [scoped = std::move(*scoped), content = std::move(*content), expected = std::move(*expected),
               dir = *data_dir / std::string(backup_dir_name), backup = *create_backup] {
    return write_with_conflict_check(scoped.path, content, expected, scoped.is_wsl, dir, backup);
  };
  auto pending = on_blocking_pool(std::move(work));
  auto done = co_await std::move(pending);
  if (!done) co_return Answer::error(done.error());
  co_return Answer::value(to_json(*done));
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the key order in the
// output.
ordered_json to_json(const KubeconfigEditorFile& v) {
  ordered_json j;
  j["content"] = v.content;
  j["path"] = v.path;
  j["sha256"] = v.sha256;
  j["isWsl"] = v.is_wsl;
  j["isWritable"] = v.is_writable;
  return j;
}

// The two outcomes have different keys. A written result carries backupPath even when no backup
// was made, as null.
ordered_json to_json(const KubeconfigEditorWriteResult& v) {
  ordered_json j;
  if (v.outcome == KubeconfigEditorWriteResult::Outcome::written) {
    j["outcome"] = "written";
    j["sha256"] = v.sha256;
    j["backupPath"] = v.backup_path ? ordered_json(*v.backup_path) : ordered_json(nullptr);
  } else {
    j["outcome"] = "conflict";
    j["diskSha256"] = v.disk_sha256;
  }
  return j;
}

ordered_json to_json(const std::vector<KubeconfigPathCheck>& v) {
  // A default ordered_json is null, so an empty list needs the explicit array to come out as [].
  ordered_json j = ordered_json::array();
  for (const auto& c : v) {
    ordered_json one;
    one["path"] = c.path;
    one["exists"] = c.exists;
    j.push_back(std::move(one));
  }
  return j;
}

std::string sha256_hex(std::string_view bytes) {
  return digest::sha256_hex(bytes);
}

std::vector<std::string> allowed_native_paths(const std::vector<std::string>& custom_paths,
                                              std::string_view active_path) {
  auto allowed = kubeconfig_discovery::local_kubeconfig_file_paths(custom_paths);
  const std::string active(trim_unicode_whitespace(active_path));
  // Compares text, so an active path spelt differently from a listed one gets its own entry.
  if (!active.empty() && std::find(allowed.begin(), allowed.end(), active) == allowed.end()) allowed.push_back(active);
  return allowed;
}

asio::awaitable<std::vector<std::string>> allowed_native_paths(settings::SettingsState& settings_state,
                                                               kubernetes::KubeState& kube) {
  std::vector<std::string> custom;
  if (auto s = settings::SettingsManager::get_settings(settings_state)) custom = std::move(s->custom_kubeconfig_paths);
  const std::string active = co_await kubernetes::copy_active_path(kube);
  co_return allowed_native_paths(custom, active);
}

Result<ScopedPath> resolve_scoped_editor_path(const KubeconfigSource& source, const std::vector<std::string>& allowed) {
  if (source.type == KubeconfigSource::Type::wsl) {
    return fail(QuelmarError::other("WSL is not available on this platform"));
  }
  std::string path(trim_unicode_whitespace(source.path));
  // An exact match after trimming, without normalising: a "/./" in the path is refused even if it
  // leads to an allowed file.
  if (std::find(allowed.begin(), allowed.end(), path) == allowed.end()) {
    return fail(QuelmarError::kubeconfig("Path '" + path + "' is not a known kubeconfig file"));
  }
  // Worked out before path is moved into the result.
  const bool is_wsl = path.starts_with(wsl_share_prefix);
  return ScopedPath{std::move(path), is_wsl};
}

// The same reader as every other kubeconfig read: opened without blocking, a regular file of
// at most the kubeconfig size limit.
IoResult<std::string> read_regular_file(const fs::path& path) {
  return kube::read_kubeconfig_bytes(path.string());
}

Result<KubeconfigEditorFile> read_editor_file(const ScopedPath& scoped) {
  auto bytes = read_regular_file(scoped.path);
  if (!bytes) return fail(QuelmarError::kubeconfig("Failed to read '" + scoped.path + "': " + bytes.error().message));
  KubeconfigEditorFile file;
  // Hashes the raw bytes and not the converted content. With invalid UTF-8 the two differ, and the
  // conflict check of a later save hashes the raw file.
  file.sha256 = sha256_hex(*bytes);
  file.content = lossy_utf8(*bytes);
  file.path = scoped.path;
  file.is_wsl = scoped.is_wsl;
  file.is_writable = can_open_for_writing(scoped.path);
  if (!file.is_writable) log::debug(log_target, "Kubeconfig editor opened a file it cannot write");
  return file;
}

Result<std::vector<KubeconfigPathCheck>> check_paths(const ScopedPath& scoped, const std::vector<std::string>& paths) {
  if (paths.size() > max_checked_paths) {
    return fail(QuelmarError::kubeconfig("Too many paths to check (" + std::to_string(paths.size()) + " > " +
                                         std::to_string(max_checked_paths) + ")"));
  }
  // Relative paths in a kubeconfig count from its own folder: for /k/config, "certs/ca.crt" is
  // looked up as /k/certs/ca.crt.
  const fs::path base = fs::path(scoped.path).parent_path();
  std::vector<KubeconfigPathCheck> out;
  out.reserve(paths.size());
  for (const auto& requested : paths) {
    const fs::path trimmed{std::string(trim_unicode_whitespace(requested))};
    const fs::path checked = trimmed.is_absolute() || base.empty() ? trimmed : base / trimmed;
    struct stat st {};
    // Reports the path as sent, untrimmed and in the order sent, so the caller can match answers
    // to requests. stat follows links: a dangling link counts as missing, a directory as existing,
    // and a failed lookup of any kind as missing.
    out.push_back({requested, ::stat(checked.c_str(), &st) == 0});
  }
  return out;
}

Result<KubeconfigEditorWriteResult> write_with_conflict_check(const std::string& path, std::string_view content,
                                                              const std::optional<std::string>& expected_sha256,
                                                              bool is_wsl, const fs::path& backup_dir,
                                                              bool create_backup) {
  // No value means there is no file, which is kept apart from a file that is empty.
  std::optional<std::string> disk;
  if (auto bytes = read_regular_file(path)) {
    disk = std::move(*bytes);
  } else if (bytes.error().kind != IoErrorKind::not_found) {
    // Without the old bytes there would be nothing to compare or back up, so errors other than a
    // missing file end the save.
    return fail(QuelmarError::kubeconfig("Failed to read '" + path + "' before writing: " + bytes.error().message));
  }

  if (expected_sha256) {
    // A missing file counts as an empty hash, so an empty expected value means the file must not
    // exist yet, whereas no expected value skips the check.
    std::string disk_sha = disk ? sha256_hex(*disk) : std::string();
    if (*expected_sha256 != disk_sha) return KubeconfigEditorWriteResult::conflict(std::move(disk_sha));
  }

  std::optional<std::string> backup_path;
  // Comes before the replacement, and its failure ends the save, so the old text is not replaced
  // without the copy that was asked for.
  if (create_backup && disk) {
    auto backup = write_backup(path, backup_dir, *disk);
    if (!backup) return fail(backup.error());
    backup_path = std::move(*backup);
  }

  std::string bytes(content);
  if (is_wsl) {
    std::string lf;
    lf.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      // Drops a CR directly before an LF and keeps a lone one: "a\r\nb\r" becomes "a\nb\r".
      if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
      lf += bytes[i];
    }
    bytes = std::move(lf);
  }

  auto target = write_target(path);
  // Errors name the path the user chose, not the target of a link.
  if (!target) return fail(describe_write_failure(path, target.error()));
  if (auto written = private_fs::write_private_atomic(*target, bytes, private_fs::KeepMode::keep_owner_bits);
      !written) {
    return fail(describe_write_failure(path, written.error()));
  }
  log::debug(log_target, "Kubeconfig editor saved a kubeconfig file");
  // Hashes the bytes after the line-ending conversion, so the page can pass this value as the
  // expected hash of its next save.
  return KubeconfigEditorWriteResult::written(sha256_hex(bytes), std::move(backup_path));
}

std::string backup_file_prefix(const std::string& path) {
  std::string stem;
  if (auto name = file_name_of(path)) {
    // Dots and blanks drop out here: "a.b.yaml" has the stem "a.b" and gives "ab". An invalid byte
    // has already become U+FFFD, which is dropped as well.
    for_each_code_point(lossy_utf8(stem_of(*name)), [&](std::uint32_t cp) {
      if (cp == '-' || cp == '_' || is_alphanumeric(cp)) append_utf8(stem, cp);
    });
  }
  if (stem.empty()) stem = "config";
  // The hash of the full path text separates files of one name in different folders, so pruning
  // for one leaves the other's backups alone.
  return stem + "-" + sha256_hex(path).substr(0, 8) + "-";
}

void prune_backups(const fs::path& backup_dir, const std::string& prefix) {
  auto found = backups_of(backup_dir, prefix);
  if (found.size() <= backups_kept_per_file) return;
  // Newest first by number, so the entries from index 5 on are the surplus: of seven backups,
  // indexes 5 and 6 are deleted.
  std::stable_sort(found.begin(), found.end(), [](const Backup& a, const Backup& b) { return a.stamp > b.stamp; });
  for (std::size_t i = backups_kept_per_file; i < found.size(); ++i) {
    // A failed delete is logged and passed over, since the new backup is already written and the
    // save can go on.
    if (::unlink((backup_dir / found[i].name).c_str()) != 0) {
      log::warn(log_target, "Failed to prune old kubeconfig backup: {}", IoError::last().message);
    }
  }
}

QuelmarError describe_write_failure(const std::string& path, const IoError& error) {
  if (error.kind == IoErrorKind::permission_denied) {
    return QuelmarError::kubeconfig("No permission to write in '" + parent_or_self(path) +
                                    "'. Quelmar saves a kubeconfig by first creating a temporary file next to the "
                                    "original, which that directory does not allow.");
  }
  return QuelmarError::kubeconfig("Failed to write '" + path + "': " + error.message);
}

std::vector<dispatcher::CommandDesc> commands(kubernetes::KubeState& kube, settings::SettingsState& settings_state) {
  using dispatcher::async_command;
  // Shared by the three handlers, so the Bound lives as long as the last of them.
  auto bound = std::make_shared<Bound>(Bound{kube, settings_state});
  return {
      async_command("kubeconfig_editor_read", [bound](Invocation inv) { return read_command(std::move(inv), *bound); }),
      async_command("kubeconfig_editor_check_paths",
                    [bound](Invocation inv) { return check_paths_command(std::move(inv), *bound); }),
      async_command("kubeconfig_editor_write",
                    [bound](Invocation inv) { return write_command(std::move(inv), *bound); }),
  };
}

}  // namespace quelmar::kubeconfig_editor
