/*
 * Routes log records into two rotating files and starts the process around them. run first
 * initialises OpenSSL, then asks for the log directory and hands it to setup_logging, so the
 * start-up record comes after the sinks exist. Both sinks decide with is_app_log, which keeps a
 * record from landing in both files.
 */
#include "lib.hpp"

#include <openssl/ssl.h>

#include <cstdio>
#include <system_error>

#include "app_dirs.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace quelmar {
namespace {
// Equal to app_log_target_prefix, so records logged under it pass is_app_log and go to main.log.
constexpr std::string_view log_target = "quelmar_ide_lib";
}

// substr clamps its length, so a target shorter than the prefix, even an empty one, is compared
// whole and fails.
bool is_app_log(std::string_view target) {
  return target.substr(0, app_log_target_prefix.size()) == app_log_target_prefix;
}

void setup_logging(const std::filesystem::path& log_dir) {
  using log::Level;
  namespace t = log::targets;
  for (const auto& [target, cap] : {std::pair{t::ssh, Level::warn}, std::pair{t::ssh_keys, Level::warn},
                                    std::pair{t::http_middleware, Level::warn},
                                    std::pair{t::http_connection, Level::warn}, std::pair{t::kube_client, Level::info},
                                    std::pair{t::tls, Level::warn}, std::pair{t::windowing, Level::error}}) {
    log::set_source_cap(std::string(target), cap);
  }
  std::error_code ec;
  std::filesystem::create_directories(log_dir, ec);
  log::add_rotating_file_sink(
      log_dir / "main.log", [](const log::Record& r) { return is_app_log(r.target); }, log_file_max_bytes,
      log_files_kept);
  // An application warning is refused here because main.log has it; a library record below warn
  // goes to neither file.
  log::add_rotating_file_sink(
      log_dir / "libraries.log",
      [](const log::Record& r) { return !is_app_log(r.target) && r.level >= Level::warn; }, log_file_max_bytes,
      log_files_kept);
  // The start-up hook narrows this to Info unless debug mode is on.
  log::set_max_level(Level::debug);
}

int run() {
  // OpenSSL 3 keeps one process-wide default provider; loading it up front makes every later
  // TLS context share it.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

  if (auto dir = app_dirs::log_dir()) {
    setup_logging(*dir);
  } else {
    std::fprintf(stderr, "quelmar-ide: no log directory: %s\n", dir.error().message().c_str());
  }
  log::info(log_target, "quelmar-ide starting");
  std::fprintf(stderr, "quelmar-ide: this build has no desktop window yet; only the kubectl editor hand-off works\n");
  log::remove_all_sinks();
  return 2;
}

}  // namespace quelmar
