/*
 * Judges from one environment variable and the names in a device folder whether GL falls to the
 * processor.
 */
#include "shell/rendering.hpp"

#include <string_view>
#include <system_error>

namespace quelmar::shell {

namespace {

bool is_true(std::string_view v) {
  return !v.empty() && v != "0" && v != "false" && v != "FALSE" && v != "no";
}

bool has_entry_starting_with(const std::filesystem::path& dir, std::string_view prefix) {
  std::error_code ec;
  // A missing or unreadable folder sets ec, so the loop ends and the answer is false, the same as
  // for an empty folder.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

bool gl_is_software(const std::filesystem::path& dev, const EnvLookup& env) {
  // A true value settles the answer before the folder is looked at.
  if (auto forced = env("LIBGL_ALWAYS_SOFTWARE"); forced && is_true(*forced)) return true;
  return !has_entry_starting_with(dev / "dri", "renderD") && !has_entry_starting_with(dev, "nvidia");
}

}  // namespace quelmar::shell
