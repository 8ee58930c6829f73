/*
 * Works out the default kubeconfig path from the environment or the home folder, copies the
 * session's active path under its mutex, and surrounds a selection write with marks on the
 * watcher's state. The source is marked before the file is touched; afterwards the mark is either
 * completed with the written text or cleared.
 */
#include "kubernetes.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/utf8.hpp"
#include "kubeconfig_snapshot.hpp"
#include "kubeconfig_watcher.hpp"
#include "log/log.hpp"

namespace quelmar::kubernetes {
namespace {

std::string home_dir() {
  // An empty HOME counts as missing, so the effective user's password entry is tried next.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return ".";
}

}  // namespace


std::string get_kubeconfig_path() {
  if (const char* env = std::getenv("KUBECONFIG"); env != nullptr && valid_utf8(env)) return env;
  return quelmar::lossy_utf8((std::filesystem::path(home_dir()) / ".kube" / "config").string());
}

boost::asio::awaitable<std::string> copy_active_path(KubeState& state) {
  auto guard = co_await state.active_path_mutex.lock();
  co_return state.active_path;
}

bool write_selection_to_watched_source(kubeconfig_watcher::KubeconfigWatcherState& watcher,
                                       const std::string& source_path, const std::string& context_name,
                                       const std::optional<std::string>& namespace_name) {
  using kubeconfig_watcher::WatchedFile;
  // No text can be given yet, as it is known only after the write; marking later would let the
  // watcher see the change unmarked.
  kubeconfig_watcher::set_self_write(watcher.self_writes(), WatchedFile::source, std::nullopt);
  auto written = kubeconfig_snapshot::write_selection_to_source(source_path, context_name, namespace_name);
  if (!written) {
    watcher.clear_self_write(WatchedFile::source);
    log::warn(log_target, "Could not write the selection to the source kubeconfig (read-only?)");
    watcher.notify_source_write_failed();
    return false;
  }
  if (written->text) {
    watcher.note_self_write_content(WatchedFile::source, *written->text);
  } else {
    // Success without text leaves nothing to record, so the mark must not outlast the call.
    watcher.clear_self_write(WatchedFile::source);
  }
  return written->context_found;
}

}  // namespace quelmar::kubernetes
