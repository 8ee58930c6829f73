/// Files that must stay private to the running user and never be seen half-written:
/// owner-only directories, owner-only reads capped at 65,536 bytes, and atomic owner-only
/// replacement through a temporary file and a rename. Blocking; any thread; never logs.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/io_error.hpp"

namespace quelmar::private_fs {

template <class T>
using IoResult = tl::expected<T, IoError>;

inline constexpr std::size_t max_private_file_bytes = 65536;

enum class KeepMode { fresh, keep_owner_bits };

/// Creates the directory (not its parents) when missing, refuses a link, anything but a
/// directory, or another user's directory, and narrows it to 0700.
IoResult<void> ensure_private_dir(const std::filesystem::path& dir);

/// Creates the directory and its missing parents (the directory itself 0700) and narrows an
/// existing one of the running user to owner-only. Unlike ensure_private_dir it follows a
/// link: the application's own folders may be kept elsewhere by the user.
IoResult<void> ensure_owner_only_dirs(const std::filesystem::path& dir);

/// The whole text of an owner-only regular file (no link, no group or other bits, at most
/// 65,536 bytes, valid UTF-8).
IoResult<std::string> read_private_string(const std::filesystem::path& file);

/// Writes all of `bytes` to `fd`, again after EINTR and short writes.
IoResult<void> write_all(int fd, std::string_view bytes);
/// write_all, then the file's data to disk (fsync).
IoResult<void> write_all_synced(int fd, std::string_view bytes);

/// Replaces `target` with exactly `bytes`: a 0600 temporary in the same folder, flushed, then
/// renamed over the target. With keep_owner_bits the new file takes the old file's mode masked
/// with 0600. A failure leaves the target as it was and no temporary behind.
IoResult<void> write_private_atomic(const std::filesystem::path& target, std::string_view bytes,
                                    KeepMode mode = KeepMode::fresh);

}  // namespace quelmar::private_fs
