/// zsh integration: a folder of generated zsh start-up files that load the user's own files
/// (from QUELMAR_USER_ZDOTDIR, else the home directory), put ZDOTDIR back to the user's folder
/// and then define the `k` alias for kubectl. The page points a zsh terminal's ZDOTDIR at the
/// folder. Main thread (a synchronous command); the files are replaced by rename, so a zsh
/// starting meanwhile reads either the old or the new text.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.hpp"
#include "app/error.hpp"

namespace quelmar::shell_integration {

inline constexpr std::string_view zsh_dir_name = "shell-integration/zsh";

/// The three generated files, in the order they are written.
struct ZshFile {
  std::string_view name;
  std::string text;
};
std::vector<ZshFile> zsh_files();

struct ZshAliasDir {
  std::string dir;
  std::optional<std::string> user_zdotdir;
};

/// The application's ZDOTDIR when set, valid UTF-8 and not only white space (untrimmed).
std::optional<std::string> user_zdotdir();

/// Writes the folder under `local_data_dir` (created with its parents) and removes a stale
/// .zlogin there.
Result<ZshAliasDir> shell_prepare_zsh_alias_dir(const Result<std::filesystem::path>& local_data_dir);

/// shell_prepare_zsh_alias_dir; `local_data_dir` is asked at every call.
std::vector<dispatcher::CommandDesc> commands(std::function<Result<std::filesystem::path>()> local_data_dir);

}  // namespace quelmar::shell_integration
