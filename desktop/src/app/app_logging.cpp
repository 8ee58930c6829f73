/*
 * Splits the log into two files by the prefix of each record's target. The file filters exclude
 * each other on that prefix, so no record is written to both, and library records below Warn are
 * written to neither.
 */
#include "app/app_logging.hpp"

#include <string>
#include <utility>

#include "app/private_fs.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace quelmar {

bool is_app_log(std::string_view target) {
  // substr stops at the target's end, so a shorter or empty target just compares unequal.
  return target.substr(0, app_log_target_prefix.size()) == app_log_target_prefix;
}

void setup_logging(const std::filesystem::path& log_dir) {
  using log::Level;
  namespace t = log::targets;
  for (const auto& [target, cap] :
       {std::pair{t::ssh, Level::warn}, std::pair{t::ssh_keys, Level::warn}, std::pair{t::http_middleware, Level::warn},
        std::pair{t::http_connection, Level::warn}, std::pair{t::kube_client, Level::info},
        std::pair{t::tls, Level::warn}, std::pair{t::windowing, Level::error}}) {
    // A cap comes on top of the file filter: a windowing warning would satisfy libraries.log but
    // is held back here.
    log::set_source_cap(std::string(target), cap);
  }
  (void)private_fs::ensure_owner_only_dirs(log_dir);
  log::add_rotating_file_sink(
      log_dir / "main.log", [](const log::Record& r) { return is_app_log(r.target); }, log_file_max_bytes,
      log_files_kept);
  log::add_rotating_file_sink(
      log_dir / "libraries.log", [](const log::Record& r) { return !is_app_log(r.target) && r.level >= Level::warn; },
      log_file_max_bytes, log_files_kept);
  // The start-up hook narrows this to Info unless debug mode is on.
  log::set_max_level(Level::debug);
}

}  // namespace quelmar
