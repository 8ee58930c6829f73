/// The session's two steps of a context switch, run by the context activation inside its
/// transaction: switch_active_config_core makes the chosen kubeconfig file the active one
/// (loading it on the blocking pool when needed), set_current_context_core makes the context
/// current in memory and builds its client. They live here, beside the transactions they
/// commit under; the session state is the kubernetes module's. Coroutines on the command's task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/dispatcher.hpp"
#include "app/error.hpp"

namespace quelmar::context_transaction {
class ContextTransactionState;
}

namespace quelmar::kubernetes {
class KubeState;
}
namespace quelmar::kubeconfig_watcher {
class KubeconfigWatcherState;
using WatcherSlot = dispatcher::LateState<KubeconfigWatcherState>;
}  // namespace quelmar::kubeconfig_watcher

namespace quelmar::kubernetes {

using kubernetes::KubeState;

inline constexpr std::string_view load_task_failed_prefix = "Kubeconfig load task failed: ";

/// Makes `path` the active kubeconfig for context `context_name`: the loaded entry serves when
/// it is the active one and has the context, otherwise the file is read again (raced against
/// the transaction). The exec credential check runs before anything is committed.
boost::asio::awaitable<Result<void>> switch_active_config_core(
    KubeState& state, const kubeconfig_watcher::WatcherSlot& watcher, std::string path,
    std::optional<std::string> wsl_distro, std::string context_name,
    context_transaction::ContextTransactionState& transactions, std::uint64_t transaction_id);

/// Makes `context_name` current in the active kubeconfig and builds its client (raced against
/// the transaction); with `write_source` also writes the selection into the source file.
/// Answers whether the source file holds the selection afterwards. When the transaction is
/// cancelled after the context was set and no newer one has begun, the previous context is put
/// back, so that the session keeps the selection the page still shows.
boost::asio::awaitable<Result<bool>> set_current_context_core(
    KubeState& state, const kubeconfig_watcher::WatcherSlot& watcher, std::string context_name,
    std::optional<std::string> wsl_distro, context_transaction::ContextTransactionState& transactions,
    std::uint64_t transaction_id, bool write_source);

}  // namespace quelmar::kubernetes
