/*
 * Stores the panel state as one file in the local data directory and finds the folder of the
 * bundled `kvelm` executable, then offers both as three dispatcher commands. A write goes to a
 * temporary file in the same directory and is renamed over the real one, so a reader sees either
 * the old text or the new one. Directories come in through `Places`, which lets a caller
 * substitute its own.
 */
#include "terminals/kvelm.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "app/app_dirs.hpp"
#include "app/private_fs.hpp"
#include "base/io_error.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace quelmar::kvelm {
namespace {

// Needed because all writers use the same temporary name: two at once would mix their text or
// rename each other's half-written file.
std::mutex write_lock;  // the write-and-rename of the panel-state file

// The file names the user's contexts and panels: owner-only, like every file of the app (a
// temporary left over by an older version keeps no wider mode).
Result<void> write_whole(const std::filesystem::path& file, std::string_view text) {
  // `O_NOFOLLOW` makes the open fail if the temporary name is a symbolic link. The mode given here
  // applies only when the file is created, hence the `fchmod` that follows.
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd || ::fchmod(fd.get(), 0600) != 0) {
    return fail(QuelmarError::other("Failed to write kvelm state: " + IoError::last().message));
  }
  if (auto written = private_fs::write_all(fd.get(), text); !written) {
    return fail(QuelmarError::other("Failed to write kvelm state: " + written.error().message));
  }
  // Closes explicitly because some file systems report a failed write only at close, and that must
  // stop the rename.
  if (fd.reset() != 0) return fail(QuelmarError::other("Failed to write kvelm state: " + IoError::last().message));
  return {};
}

}  // namespace

Places app_places() {
  Places p{app_dirs::local_data_dir(), std::nullopt};
  // A missing resource directory is no error here; it just leaves the field empty, and then no
  // helper folder is found.
  if (auto r = app_dirs::resource_dir()) p.resource_dir = *r;
  return p;
}

Result<std::filesystem::path> panel_state_path(const Places& places) {
  if (!places.local_data_dir) {
    return fail(QuelmarError::other("Failed to get app local data dir: " + places.local_data_dir.error().message()));
  }
  if (auto made = private_fs::ensure_owner_only_dirs(*places.local_data_dir); !made) {
    return fail(QuelmarError::other("Failed to create app data dir: " + made.error().message));
  }
  return *places.local_data_dir / panel_state_file_name;
}

Result<void> write_panel_state(const Places& places, std::string_view text) {
  auto path = panel_state_path(places);
  if (!path) return fail(path.error());
  const auto tmp = path->parent_path() / panel_state_tmp_name;
  std::lock_guard g(write_lock);
  if (auto written = write_whole(tmp, text); !written) return written;
  if (::rename(tmp.c_str(), path->c_str()) != 0) {
    // Saved before the `unlink`, which may overwrite `errno`.
    const std::string reason = IoError::last().message;
    (void)::unlink(tmp.c_str());
    return fail(QuelmarError::other("Failed to swap kvelm state into place: " + reason));
  }
  return {};
}

std::optional<std::filesystem::path> find_kvelm_bin_dir(const std::optional<std::filesystem::path>& resource_dir) {
  if (!resource_dir) return std::nullopt;
  const auto candidate = *resource_dir / "kvelm";
  struct stat st {};
  // `stat` follows links, so a link to an executable file counts. One execute bit, for owner,
  // group or others, is enough.
  if (::stat((candidate / "kvelm").c_str(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return std::nullopt;
  return candidate;
}

std::optional<std::filesystem::path> find_kvelm_bin_dir() {
  return find_kvelm_bin_dir(app_places().resource_dir);
}

std::vector<dispatcher::CommandDesc> commands(std::function<Places()> places) {
  using namespace dispatcher;
  // Each handler keeps its own copy of `places` and calls it on every invocation, so directories
  // are looked up afresh.
  return {
      sync_command("kvelm_write_panel_state",
                   [places](const Invocation& inv) {
                     auto text = arg<std::string>(inv, "json");
                     if (!text) return Answer::error(text.error());
                     return answer(write_panel_state(places(), *text));
                   }),
      sync_command("get_kvelm_state_file_path",
                   [places](const Invocation&) {
                     auto path = panel_state_path(places());
                     if (!path) return Answer::error(path.error());
                     // A path may hold bytes that are not UTF-8, on which the JSON library's
                     // default serialisation throws.
                     return Answer::value(nlohmann::json(lossy_utf8(path->string())));
                   }),
      sync_command("get_kvelm_bin_dir",
                   [places](const Invocation&) {
                     auto dir = find_kvelm_bin_dir(places().resource_dir);
                     if (!dir) return Answer::null();
                     return Answer::value(nlohmann::json(lossy_utf8(dir->string())));
                   }),
  };
}

}  // namespace quelmar::kvelm
