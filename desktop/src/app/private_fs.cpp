#include "app/private_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <ctime>

#include "base/scope_exit.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace quelmar::private_fs {
namespace {

constexpr std::string_view temp_suffix = ".quelmar-tmp";
constexpr std::time_t stale_temp_age_seconds = 3600;
constexpr std::size_t uuid_text_length = 36;

tl::unexpected<IoError> os_error(int err = errno) {
  return tl::unexpected(IoError::from_errno(err));
}

std::string new_uuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[uuid_text_length + 1];
  uuid_unparse_lower(id, text);
  return std::string(text, uuid_text_length);
}

bool is_uuid(const std::string& text) {
  if (text.size() != uuid_text_length) return false;
  uuid_t id;
  return uuid_parse(text.c_str(), id) == 0;
}

// Deletes temporaries of `name` in `dir` left behind by writers that died an hour or more ago.
void remove_stale_temporaries(const std::filesystem::path& dir, const std::string& name) {
  if (!valid_utf8(name)) return;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;
  ScopeExit close_listing([&] { ::closedir(listing); });
  const std::time_t now = std::time(nullptr);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string entry_name = entry->d_name;
    if (!valid_utf8(entry_name)) continue;
    if (entry_name.size() < name.size() + 13 || entry_name.compare(0, name.size(), name) != 0) continue;
    if (entry_name[name.size()] != '.') continue;
    if (entry_name.size() < name.size() + 1 + temp_suffix.size() ||
        entry_name.compare(entry_name.size() - temp_suffix.size(), temp_suffix.size(), temp_suffix) != 0) {
      continue;
    }
    const std::string middle =
        entry_name.substr(name.size() + 1, entry_name.size() - name.size() - 1 - temp_suffix.size());
    if (!is_uuid(middle)) continue;
    const auto full = dir / entry_name;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - st.st_mtime >= stale_temp_age_seconds) ::unlink(full.c_str());
  }
}

}  // namespace

IoResult<void> ensure_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return os_error();
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return os_error();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error();
  if (st.st_uid != ::geteuid()) {
    return tl::unexpected(IoError::custom(IoErrorKind::permission_denied, "Edit directory is owned by another user"));
  }
  if (::fchmod(fd.get(), 0700) != 0) return os_error();
  if (fd.reset() != 0) return os_error();
  return {};
}

IoResult<void> ensure_owner_only_dirs(const std::filesystem::path& dir) {
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return os_error(ec.value());
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return os_error();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return os_error();
  if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 0700) != 0) {
    return os_error();
  }
  return {};
}

IoResult<std::string> read_private_string(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return os_error();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error();
  if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > max_private_file_bytes) {
    return tl::unexpected(IoError::custom(IoErrorKind::invalid_data, "Invalid edit handoff file"));
  }
  if ((st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
    return tl::unexpected(IoError::custom(IoErrorKind::permission_denied, "Untrusted edit handoff file"));
  }
  std::string text;
  text.resize(max_private_file_bytes + 1);
  std::size_t total = 0;
  while (total < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + total, text.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  if (total > max_private_file_bytes) {
    return tl::unexpected(IoError::custom(IoErrorKind::invalid_data, "Edit handoff is too large"));
  }
  text.resize(total);
  if (!valid_utf8(text)) {
    return tl::unexpected(IoError::custom(IoErrorKind::invalid_data, "stream did not contain valid UTF-8"));
  }
  return text;
}

IoResult<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

IoResult<void> write_all_synced(int fd, std::string_view bytes) {
  if (auto written = write_all(fd, bytes); !written) return written;
  if (::fsync(fd) != 0) return os_error();
  return {};
}

IoResult<void> write_private_atomic(const std::filesystem::path& target, std::string_view bytes, KeepMode keep) {
  const auto name = target.filename();
  if (name.empty() || name == "." || name == "..") {
    return tl::unexpected(IoError::custom(IoErrorKind::invalid_input, "Missing file name"));
  }
  const auto dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  const auto temp = dir / (name.string() + "." + new_uuid() + std::string(temp_suffix));

  remove_stale_temporaries(dir, name.string());

  mode_t mode = 0600;
  if (keep == KeepMode::keep_owner_bits) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) {
      mode = st.st_mode & 0600;
    } else if (errno != ENOENT) {
      return os_error();
    }
  }

  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return os_error();
  ScopeExit remove_temp([&] { ::unlink(temp.c_str()); });

  if (::fchmod(fd.get(), mode) != 0) return os_error();
  if (auto written = write_all_synced(fd.get(), bytes); !written) return written;
  if (fd.reset() != 0) return os_error();
  if (::rename(temp.c_str(), target.c_str()) != 0) return os_error();
  remove_temp.dismiss();
  return {};
}

}  // namespace quelmar::private_fs
