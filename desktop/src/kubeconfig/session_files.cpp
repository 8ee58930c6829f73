/*
 * Connects the session's kubeconfig operations to the watcher, the snapshot functions and the
 * discovery state. Each watcher call fetches the pointer from the slot anew, so a watcher that
 * appears after construction is picked up; until then notifications are dropped. Snapshot and
 * source writes report failure through Result, whereas the watcher notifications return nothing.
 */
#include "kubeconfig/session_files.hpp"

#include "kubeconfig/kubeconfig_snapshot.hpp"

namespace quelmar::session_files {

using kubeconfig_watcher::WatchedFile;

void SessionFiles::notify_active_path_changed(const std::string& path) {
  if (auto* watcher = m_watcher.get()) watcher->notify_active_path_changed(path);
}

void SessionFiles::mark_source_write() {
  // Uses the same WatchedFile::source key as clear_source_write_mark and note_source_written, so
  // all three act on the record for the same file.
  if (auto* watcher = m_watcher.get())
    kubeconfig_watcher::set_self_write(watcher->self_writes(), WatchedFile::source, std::nullopt);
}

void SessionFiles::clear_source_write_mark() {
  if (auto* watcher = m_watcher.get()) watcher->clear_self_write(WatchedFile::source);
}

void SessionFiles::note_source_written(std::string_view bytes) {
  if (auto* watcher = m_watcher.get()) watcher->note_self_write_content(WatchedFile::source, bytes);
}

void SessionFiles::notify_source_write_failed() {
  if (auto* watcher = m_watcher.get()) watcher->notify_source_write_failed();
}

std::optional<std::string> SessionFiles::take_terminal_context() {
  if (auto* watcher = m_watcher.get()) return watcher->take_terminal_context();
  // Having no watcher looks the same to the caller as having no terminal context to take.
  return std::nullopt;
}

void SessionFiles::clear_terminal_context() {
  if (auto* watcher = m_watcher.get()) watcher->clear_terminal_context();
}

Result<void> SessionFiles::copy_to_snapshot(const std::string& source_path) {
  // The pointer is passed on unchecked, so a null watcher reaches the snapshot function and the
  // copy is still requested.
  return kubeconfig_snapshot::copy_to_snapshot(m_watcher.get(), source_path);
}

Result<void> SessionFiles::write_config_to_snapshot(const kube::Kubeconfig& config) {
  return kubeconfig_snapshot::write_config_to_snapshot(m_watcher.get(), config);
}

Result<kubernetes::SourceSelectionWrite> SessionFiles::write_selection_to_source(
    const std::string& source_path, const std::string& context_name, const std::optional<std::string>& namespace_name) {
  auto written = kubeconfig_snapshot::write_selection_to_source(source_path, context_name, namespace_name);
  if (!written) return fail(written.error());
  // A context that was not found still comes back as a successful Result, so callers must check
  // the flag as well as the error. The text is moved out because written is not used again.
  return kubernetes::SourceSelectionWrite{written->context_found, std::move(written->text)};
}

boost::asio::awaitable<void> SessionFiles::seed_active_context(const kube::Kubeconfig& config, const std::string& path,
                                                               const std::optional<std::string>& wsl_distro) {
  auto candidate = kubeconfig_discovery::synthesize_active_from_kubeconfig(config, path, wsl_distro);
  // No candidate means a normal completion with the discovery state unchanged.
  if (!candidate) co_return;
  // The task is made in a statement of its own (g++ 12 and temporaries of co_await statements).
  auto seed = m_discovery.seed_active_if_unset(std::move(*candidate));
  co_await std::move(seed);
}

Result<kubernetes::ExecPreflightSource> SessionFiles::read_source_for_exec_preflight(
    const settings::KubeconfigSourceRef& source) {
  return kubeconfig_discovery::read_source_for_exec_preflight(source);
}

boost::asio::awaitable<void> SessionFiles::follow_terminal_context(std::string context_name) {
  // The name is taken by value, so the coroutine owns it across suspension and can move it into
  // the follow task.
  auto follow = kubeconfig_discovery::follow_terminal_context(m_discovery, m_settings, std::move(context_name));
  co_await std::move(follow);
}

}  // namespace quelmar::session_files
