/*
 * Finds out whether a cluster answers by getting a client and asking it for one namespace within a
 * time limit. The command hands its optional context name to probe_connectivity, which looks up
 * whether this target failed last time, runs check_connectivity with that knowledge and records
 * the new result. The failing-probe set is shared between runs, and its lock is released while the
 * network call is under way.
 */
#include "kubernetes/probe.hpp"

#include "app/message_helpers.hpp"
#include "kube/client.hpp"
#include "kubernetes/client_factory.hpp"
#include "kubernetes/dns.hpp"
#include "kubernetes/kubernetes.hpp"
#include "log/log.hpp"
#include "runtime/race.hpp"
#include "settings/settings.hpp"

namespace quelmar::kubernetes {
namespace {

namespace asio = boost::asio;

log::Level level_for(bool repeated_probe_failure) {
  return repeated_probe_failure ? log::Level::debug : log::Level::warn;
}

}  // namespace

// An absent context and an empty one give the same key, for instance /a followed by a newline.
std::string probe_key(const std::string& active_path, const std::optional<std::string>& context_name) {
  return active_path + "\n" + context_name.value_or("");
}

asio::awaitable<Result<bool>> check_connectivity(KubeState& state, const std::optional<std::string>& context_name,
                                                 bool repeated_probe_failure) {
  std::shared_ptr<kube::Client> client;
  if (context_name) {
    const std::optional<settings::KubeconfigSourceRef> no_source;
    auto named = co_await named_context_client(state, *context_name, no_source, false, ClientProfile::standard,
                                               repeated_probe_failure);
    if (!named) co_return fail(named.error());
    client = std::move(*named);
  } else {
    const std::string path = co_await copy_active_path(state);
    // Rebuilds first and reads the client from the entry afterwards, so the probe does not rest on
    // a client cached earlier.
    if (auto rebuilt = co_await rebuild_client_for_entry(state, path, repeated_probe_failure); !rebuilt) {
      co_return fail(rebuilt.error());
    }
    {
      // The pointer is copied under the lock so that the request runs without it. If the entry has
      // gone or holds no client, client stays null and the probe ends below.
      auto entries = co_await state.entries.lock();
      if (auto it = entries->find(path); it != entries->end()) client = it->second.client;
    }
    if (!client) {
      log::log(log_target, level_for(repeated_probe_failure), "Kubernetes cluster is unreachable");
      co_return fail(QuelmarError::other("Kubernetes cluster is unreachable"));
    }
  }

  kube::ResourceRef namespaces;
  namespaces.plural = "namespaces";
  kube::ListOptions one;
  // The items are never looked at, only whether the call succeeds, so one is enough and an empty
  // list passes too.
  one.limit = 1;
  auto raced =
      co_await runtime::with_timeout(client->list(std::move(namespaces), std::move(one)), connectivity_probe_limit);
  // Two layers: an empty raced means the limit ran out, while an error inside it means the call
  // itself failed in time.
  if (!raced) {
    log::log(log_target, level_for(repeated_probe_failure), "Connectivity check timed out for current context");
    co_return fail(QuelmarError::coded(ErrorCode::timeout, "Connection timed out after " +
                                                               std::to_string(connectivity_probe_limit.count()) +
                                                               "s (proxy or API server unreachable)"));
  }
  if (!*raced) {
    log::log(log_target, level_for(repeated_probe_failure), "Connectivity check failed for current context");
    co_return fail(QuelmarError::kubernetes(utils::root_cause_message(utils::chain_of(raced->error()))));
  }
  log::debug(log_target, "Connectivity check passed");
  co_return true;
}

asio::awaitable<Result<bool>> probe_connectivity(KubeState& state, std::optional<std::string> context_name) {
  // One key serves both the lookup and the record, so the result lands under the target that was
  // looked up.
  const std::string key = probe_key(co_await copy_active_path(state), context_name);
  bool repeated = false;
  {
    auto failing = co_await state.failing_probes.lock();
    repeated = failing->count(key) > 0;
  }
  auto result = co_await check_connectivity(state, context_name, repeated);
  int code = 0;
  {
    auto failing = co_await state.failing_probes.lock();
    // Recorded for failures as well as successes; this is what decides the log level of the next
    // probe of the same key.
    code = record_probe_result(*failing, key, result.has_value());
  }
  if (code == 1) log::info(log_target, "Connectivity restored for current context");
  co_return result;
}

dispatcher::CommandDesc check_connectivity_command(KubeState& state) {
  using namespace dispatcher;
  return async_command("kubernetes_wrapper_check_connectivity", [&state](Invocation inv) -> asio::awaitable<Answer> {
    auto context_name = optional_arg<std::string>(inv, "contextName");
    if (!context_name) co_return Answer::error(context_name.error());
    auto probed = co_await probe_connectivity(state, std::move(*context_name));
    if (!probed) co_return Answer::error(probed.error());
    // The value can only be true here, since an unreachable cluster has already been answered as
    // an error.
    co_return Answer::value(nlohmann::json(*probed));
  });
}

}  // namespace quelmar::kubernetes
