/*
 * Carries out a context switch for the session in two steps, each bound to a transaction id that a
 * newer switch or a cancellation can end. One step picks the kubeconfig file: it decides whether
 * the loaded entry still serves, reads the file if not, runs the exec credential check and commits
 * entry and active path together. The other step sets the context in memory, builds a client
 * without holding the entries lock, then commits again to store it. Slow work is raced against the
 * transaction between commits, so shared state is looked up afresh after each wait, and the
 * entry's generation tells whether it changed meanwhile.
 */
#include "kubeconfig/session_switch.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "kubeconfig/context_transaction.hpp"
#include "kubernetes/client_factory.hpp"
#include "kubernetes/kubeconfig_watcher.hpp"
#include "kubernetes/kubernetes.hpp"
#include "kubernetes/session_changes.hpp"
#include "log/log.hpp"
#include "runtime/blocking.hpp"

namespace quelmar::kubernetes {

using kubernetes::create_client_from_config;
using kubernetes::file_stamp;
using kubernetes::KubeConfigEntry;
using kubernetes::load_entry_from_path;
using kubernetes::log_target;
using kubernetes::require_entry;
using kubernetes::set_init_failure;

namespace {

namespace asio = boost::asio;
using context_transaction::ContextTransactionState;
using context_transaction::superseded_error;

// The file read on the blocking pool; a failure of the pool job itself is reported apart from
// a file that cannot be read.
asio::awaitable<Result<KubeConfigEntry>> load_on_blocking_pool(std::string path, std::optional<std::string> distro) {
  // The job owns its path and distro because it runs on another thread; references into this
  // coroutine's frame could dangle if the wait is abandoned.
  auto load = [path = std::move(path), distro = std::move(distro)] { return load_entry_from_path(path, distro); };
  try {
    co_return co_await runtime::blocking(std::move(load));
  } catch (const boost::system::system_error& e) {
    // Caught ahead of the general handler, since system_error is also a std::exception and an
    // abort would otherwise be reported as a failed load.
    if (e.code() == asio::error::operation_aborted) throw;  // the race was lost: let it wind down
    co_return fail(QuelmarError::kubernetes(std::string(load_task_failed_prefix) + e.what()));
  } catch (const std::exception& e) {
    co_return fail(QuelmarError::kubernetes(std::string(load_task_failed_prefix) + e.what()));
  }
}

// The entry of `path` passes the exec credential check for the context.
asio::awaitable<Result<void>> check_loaded_entry(KubeState& state, const std::string& path,
                                                 const std::string& context_name,
                                                 const std::optional<std::string>& wsl_distro) {
  // The lock lives until the coroutine returns, because `entry` refers into the map while the
  // trust check reads its config.
  auto entries = co_await state.entries.lock();
  auto entry = require_entry(*entries, path);
  if (!entry) co_return fail(entry.error());
  co_return state.exec_trust.require_trusted((*entry)->config, context_name, path, wsl_distro);
}

// After a cancellation (no newer transaction begun): the context set in memory goes back,
// unless something else changed the entry since.
asio::awaitable<void> restore_previous_context(KubeState& state, ContextTransactionState& transactions,
                                               std::uint64_t transaction_id, const std::string& path,
                                               std::uint64_t generation, const std::optional<std::string>& previous) {
  // Taken before the id is compared and kept to the end, so the comparison and the restore happen
  // under the same share.
  auto share = co_await transactions.commit_share();
  if (transactions.current_id() != transaction_id) co_return;  // a newer switch owns the selection now
  auto entries = co_await state.entries.lock();
  auto it = entries->find(path);
  // The generation works as a fingerprint of the selection this switch made. If it read 7 after
  // its own change and the entry now says 8, or the entry is gone, somebody else has written since
  // and putting the old context back would undo their work.
  if (it == entries->end() || it->second.generation != generation) co_return;
  KubeConfigEntry& entry = it->second;
  entry.config.current_context = previous;
  // Client and namespace list may belong to the abandoned context, so neither may stay beside the
  // restored one.
  entry.client.reset();
  entry.namespaces.reset();
  // A fresh generation makes a client still being built for the abandoned selection fail the match
  // when it is offered for storing.
  entry.generation = KubeConfigEntry::next_generation();
  log::info(log_target, "Restored the previous Kubernetes context after a cancelled switch");
}

}  // namespace

asio::awaitable<Result<void>> switch_active_config_core(KubeState& state,
                                                        const kubeconfig_watcher::WatcherSlot& watcher,
                                                        std::string path, std::optional<std::string> wsl_distro,
                                                        std::string context_name, ContextTransactionState& transactions,
                                                        std::uint64_t transaction_id) {
  // An early way out for a transaction that has already ended; the binding check is the commit
  // guard further down, after the waits.
  if (auto current = transactions.ensure_current(transaction_id); !current) co_return fail(current.error());
  const std::string active = co_await copy_active_path(state);

  bool reload = true;
  // Stamped before the entry is looked at. Without a stamp the comparison below is skipped, and
  // the decision rests on the loaded entry alone.
  const auto on_disk = file_stamp(path);
  {
    auto entries = co_await state.entries.lock();
    auto it = entries->find(path);
    // A path with no entry is passed as null and has to come out as needing a reload, because the
    // stamp comparison below follows `it` whenever the answer is false.
    reload = switch_needs_reload(it == entries->end() ? nullptr : &it->second, path, active, wsl_distro, context_name);
    // The loaded copy of a file that changed on disk since is read again, so the switch never
    // runs the cluster, user or exec plugin the file held before.
    if (!reload && on_disk && it->second.loaded_stamp != on_disk) reload = true;
  }

  // Stays empty when memory serves the switch; the commit below receives it either way.
  std::optional<KubeConfigEntry> loaded;
  if (reload) {
    log::info(log_target, "switch_active_config_core: loading/reloading config for path");
    auto load = load_on_blocking_pool(path, wsl_distro);
    // Two results are nested here: the outer one fails when the transaction ended first, the inner
    // one carries the error of the load itself.
    auto raced = co_await transactions.race(transaction_id, std::move(load));
    if (!raced) co_return fail(superseded_error());
    if (!*raced) co_return fail(raced->error());
    // Checked on the fresh copy while it is still private to this coroutine, so a refusal leaves
    // the session's entries and active path as they were.
    if (auto trusted = state.exec_trust.require_trusted((**raced).config, context_name, path, wsl_distro); !trusted) {
      co_return fail(trusted.error());
    }
    loaded = std::move(**raced);
  } else if (auto checked = co_await check_loaded_entry(state, path, context_name, wsl_distro); !checked) {
    co_return fail(checked.error());
  }

  // Held to the end of the coroutine, so the entry, the active path and the watcher's notice
  // belong to one commit. A transaction that ended during the load is turned away here.
  auto commit = co_await transactions.commit_guard(transaction_id);
  if (!commit) co_return fail(commit.error());
  {
    auto entries = co_await state.entries.lock();
    // Locked after the entries and together with them, since the commit works on both maps; other
    // code that needs both must keep this order to avoid a deadlock.
    auto remembered = co_await state.original_proxy_urls.lock();
    commit_switched_entry(*entries, *remembered, path, std::move(loaded));
  }
  {
    // The entry is in place before the path names it, so a reader who follows the active path
    // finds the entry loaded.
    auto active_path = co_await state.active_path.lock();
    *active_path = path;
  }
  set_init_failure(std::nullopt);
  // The slot can be empty, in which case there is no watcher to tell.
  if (auto* w = watcher.get()) w->notify_active_path_changed(path);
  log::info(log_target, "switch_active_config_core: active path switched");
  co_return Result<void>{};
}

asio::awaitable<Result<bool>> set_current_context_core(KubeState& state, const kubeconfig_watcher::WatcherSlot& watcher,
                                                       std::string context_name, std::optional<std::string> wsl_distro,
                                                       ContextTransactionState& transactions,
                                                       std::uint64_t transaction_id, bool write_source) {
  if (auto current = transactions.ensure_current(transaction_id); !current) co_return fail(current.error());
  const std::string path = co_await copy_active_path(state);
  if (auto checked = co_await check_loaded_entry(state, path, context_name, wsl_distro); !checked) {
    co_return fail(checked.error());
  }

  // The build works from this copy, so the entry can change or vanish meanwhile without touching
  // what the build reads.
  kube::Kubeconfig copy;
  std::optional<std::string> previous;
  std::uint64_t generation = 0;
  {
    // This guard covers only the in-memory change and is released at the end of the block, before
    // the slow build. The entry is looked up again because the trust check above gave up its lock.
    auto commit = co_await transactions.commit_guard(transaction_id);
    if (!commit) co_return fail(commit.error());
    auto entries = co_await state.entries.lock();
    auto entry = require_entry_mut(*entries, path);
    if (!entry) co_return fail(entry.error());
    // Must be read before the new context is set, as the restore after a cancellation depends on
    // it.
    previous = (*entry)->config.current_context;
    (*entry)->set_current_context(context_name);
    if (auto* w = watcher.get()) w->clear_terminal_context();
    (*entry)->wsl_distro = wsl_distro;
    log::info(log_target, "Switching Kubernetes context");
    copy = (*entry)->config;
    // Read after the change, so it identifies the selection the client is built for.
    generation = (*entry)->generation;
  }

  // Every way out below that is not a success of this transaction passes here.
  auto superseded = [&]() -> asio::awaitable<Result<bool>> {
    co_await restore_previous_context(state, transactions, transaction_id, path, generation, previous);
    co_return fail(superseded_error());
  };

  // Nothing runs until the race awaits it; `copy` and `path` live in this coroutine's frame, which
  // outlasts the wait.
  auto build = create_client_from_config(copy, path, wsl_distro, state.exec_trust);
  auto built = co_await transactions.race(transaction_id, std::move(build));
  // The build can finish just as the transaction ends, so winning the race is not enough and
  // liveness is asked for as well.
  if (!built || !transactions.is_live(transaction_id)) co_return co_await superseded();
  auto commit = co_await transactions.commit_guard(transaction_id);
  if (!commit) co_return co_await superseded();

  // With `write_source` false the file is left alone and the answer is false. This comes before
  // the build result is examined, so the selection is written even when the client could not be
  // built.
  const bool held =
      write_source && kubernetes::write_selection_to_watched_source(watcher.get(), path, context_name, std::nullopt);

  auto entries = co_await state.entries.lock();
  // The entry may have been removed during the build. There is nothing to attach a client to then,
  // but the answer about the source file still holds.
  if (entries->find(path) == entries->end()) co_return held;
  if (!*built) co_return fail(built->error());
  std::shared_ptr<kube::Client> client = std::move(**built);
  // A build can succeed and still give a null client; that is logged and handed on, unlike a build
  // error, which ends the call above.
  if (client) {
    log::info(log_target, "Kubernetes client created for context -> OK");
  } else {
    log::warn(log_target, "Could not create Kubernetes client for context");
  }
  if (!store_built_client(*entries, path, generation, std::move(client))) {
    log::debug(log_target, "Dropped a client built for a selection that changed meanwhile");
  }
  // The lookup cannot miss: the entry was found above under this same lock. Namespaces listed for
  // the earlier context are dropped.
  entries->find(path)->second.namespaces.reset();
  co_return held;
}

}  // namespace quelmar::kubernetes
