/*
 * Turns a kubeconfig entry into a cluster client and decides whether a caller gets the entry's
 * stored client or a fresh one. Work on an entry's stored client copies the entry under the
 * entries lock, builds with the lock released, and stores the result only if the copied generation
 * still holds. Long-lived streams, and named contexts the stored client cannot serve, build from a
 * private copy and hand the client straight to the caller. Throughout, an error carries a reason
 * to pass on, while a null client means the build failed with only a log line.
 */
#include "kubernetes/client_factory.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/utf8.hpp"
#include "kube/client.hpp"
#include "kube/client_config.hpp"
#include "kubernetes/cluster_client.hpp"
#include "kubernetes/dns.hpp"
#include "kubernetes/exec_credential_trust.hpp"
#include "kubernetes/kubernetes.hpp"
#include "kubernetes/session_changes.hpp"
#include "kubernetes/wsl.hpp"
#include "log/log.hpp"
#include "settings/settings.hpp"

namespace quelmar::kubernetes {
namespace {

namespace asio = boost::asio;

constexpr std::string_view unreachable_message = "Kubernetes cluster is unreachable";

void build_failed(bool repeated_probe_failure) {
  log::log(log_target, repeated_probe_failure ? log::Level::debug : log::Level::warn,
           "Could not create Kubernetes client");
}

// A proxy-url that does not read is the kubeconfig's fault, not the cluster's: the build
// fails with a sentence that names it instead of reporting the cluster unreachable.
Result<void> check_proxy_url(const kube::Kubeconfig& config, const std::string& context) {
  const auto* named = config.find_context(context);
  // An absent context, cluster or proxy-url passes here, and the build goes on to client_config
  // with it. Only a URL that is present and cannot be parsed is reported.
  if (named == nullptr || !named->context || !named->context->cluster) return {};
  const auto* cluster = config.find_cluster(*named->context->cluster);
  if (cluster == nullptr || !cluster->cluster || !cluster->cluster->proxy_url || cluster->cluster->proxy_url->empty()) {
    return {};
  }
  auto proxy = kube::parse_proxy_url(*cluster->cluster->proxy_url);
  if (proxy) return {};
  constexpr std::string_view subject = "the proxy-url ";
  std::string_view why = proxy.error().detail;
  // The detail may open with the same subject as the sentence built below. For a cluster named
  // dev, "the proxy-url has no host" is cut to "has no host", giving "The proxy-url of cluster
  // 'dev' has no host." A detail with another opening is used whole.
  if (why.starts_with(subject)) why.remove_prefix(subject.size());
  return fail(QuelmarError::kubeconfig("The proxy-url of cluster '" + quote_outside_text(cluster->name) + "' " +
                                       std::string(why) +
                                       ". Fix it in the kubeconfig, or remove it to connect directly."));
}

// The last step of every build: the client made from its finished configuration, on the
// building task's strand.
asio::awaitable<kube::KubeCallResult<std::shared_ptr<kube::Client>>> construct_client(kube::ClientConfig config) {
  auto executor = co_await asio::this_coro::executor;
  co_return cluster_client::client_from_config(executor, std::move(config));
}

// Holds what a build needs once the entries lock is released. The config is a copy of its own, so
// a caller may change its current context without touching the entry. The generation is handed
// back when storing, and the client is null when the entry has none.
struct EntryCopy {
  kube::Kubeconfig config;
  std::optional<std::string> wsl_distro;
  std::uint64_t generation = 0;
  std::shared_ptr<kube::Client> client;
};

// A copy of the entry's parts a build needs, under the entries lock; an active file that
// changed on disk is read again first.
asio::awaitable<Result<EntryCopy>> copy_entry(KubeState& state, const std::string& path) {
  // The refresh comes first so that the copy holds the config as read again. The entry is looked
  // up only afterwards, under the lock, and not carried across the wait.
  if (auto refreshed = co_await refresh_if_changed(state, path); !refreshed) co_return fail(refreshed.error());
  auto entries = co_await state.entries.lock();
  auto entry = require_entry(*entries, path);
  if (!entry) co_return fail(entry.error());
  co_return EntryCopy{(*entry)->config, (*entry)->wsl_distro, (*entry)->generation, (*entry)->client};
}

// The active path is read once and used to the end, so a switch to another kubeconfig during the
// build does not change which entry this call answers for.
asio::awaitable<Result<std::shared_ptr<kube::Client>>> ensure_active_client(KubeState& state) {
  const std::string path = co_await copy_active_path(state);
  if (auto ensured = co_await ensure_client_for_entry(state, path); !ensured) co_return fail(ensured.error());
  auto entries = co_await state.entries.lock();
  auto entry = require_entry(*entries, path);
  if (!entry) co_return fail(entry.error());
  // The client can still be null here although the previous step succeeded: the build may have
  // failed with only a log line, or its result may have been dropped because the entry changed
  // meanwhile.
  if ((*entry)->client) co_return (*entry)->client;
  log::warn(log_target, unreachable_message);
  co_return fail(QuelmarError::kubernetes(std::string(unreachable_message)));
}

}  // namespace

// A missing current context, a refused trust check and an unreadable proxy-url come back as
// errors. Failures in client_config, the DNS step or the construction are logged and come back as
// a null client, so callers must test both the result and the pointer.
asio::awaitable<BuiltClient> create_client_with_profile(const kube::Kubeconfig& config,
                                                        const std::string& kubeconfig_path,
                                                        const std::optional<std::string>& wsl_distro,
                                                        const exec_credential_trust::ExecCredentialTrustState& trust,
                                                        ClientProfile profile, bool repeated_probe_failure) {
  if (!config.current_context || config.current_context->empty()) {
    co_return fail(QuelmarError::kubeconfig("Kubeconfig has no current context"));
  }
  const std::string context = *config.current_context;
  // Nothing below may start a plugin before this check has passed.
  if (auto trusted = trust.require_trusted(config, context, kubeconfig_path, wsl_distro); !trusted) {
    co_return fail(trusted.error());
  }
  if (auto proxy = check_proxy_url(config, context); !proxy) {
    build_failed(repeated_probe_failure);
    co_return fail(proxy.error());
  }
  // The trust check above was given the config as loaded, with the distro beside it; the rewritten
  // commands exist only in this copy.
  const kube::Kubeconfig effective = wsl_distro ? wsl::rewrite_exec_for_wsl(config, *wsl_distro) : config;

  kube::ClientConfigOptions options;
  options.context = context;
  auto client_config = kube::client_config(effective, options);
  if (!client_config) {
    build_failed(repeated_probe_failure);
    co_return std::shared_ptr<kube::Client>{};
  }
  client_config->connect_timeout = client_connect_timeout;
  client_config->write_timeout = client_write_timeout;
  // A followed log can stay silent for longer than 295 seconds, and a read time-out would end it.
  // The reset also removes a value client_config may have set.
  if (profile == ClientProfile::long_lived_stream) {
    client_config->read_timeout.reset();
  } else {
    client_config->read_timeout = client_read_timeout;
  }
  client_config->retry_failed_requests = false;

  log::debug(log_target, "Creating Kubernetes client for current context");
  // With a proxy the DNS step is skipped, so a cluster name that does not resolve on this machine
  // does not fail the build. Without one, the step must run before the configuration is moved into
  // the client.
  if (client_config->proxy) {
    log::debug(log_target, "Client will route via proxy {}", client_config->proxy->endpoint_for_log());
  } else {
    log::debug(log_target, "Client has no proxy configured (direct connection)");
    dns::ResolveOptions resolve;
    resolve.repeated_probe_failure = repeated_probe_failure;
    auto resolved = co_await dns::resolve_cluster_hostname(*client_config, std::move(resolve));
    if (!resolved) {
      build_failed(repeated_probe_failure);
      co_return std::shared_ptr<kube::Client>{};
    }
  }

  auto client = co_await construct_client(std::move(*client_config));
  if (!client) {
    build_failed(repeated_probe_failure);
    co_return std::shared_ptr<kube::Client>{};
  }
  co_return std::move(*client);
}

// Fixes the standard profile. Stored clients are built through here, so they have the 295 second
// read time-out.
asio::awaitable<BuiltClient> create_client_from_config(const kube::Kubeconfig& config,
                                                       const std::string& kubeconfig_path,
                                                       const std::optional<std::string>& wsl_distro,
                                                       const exec_credential_trust::ExecCredentialTrustState& trust,
                                                       bool repeated_probe_failure) {
  co_return co_await create_client_with_profile(config, kubeconfig_path, wsl_distro, trust, ClientProfile::standard,
                                                repeated_probe_failure);
}

asio::awaitable<Result<std::string>> target_entry_path(KubeState& state,
                                                       const std::optional<settings::KubeconfigSourceRef>& source) {
  // The active path's lock is already released when the entries lock is taken below, so the two
  // are not held together.
  std::string active = co_await copy_active_path(state);
  if (!source) co_return active;
  auto entries = co_await state.entries.lock();
  co_return entry_path_for_source(*entries, active, *source);
}

asio::awaitable<Result<void>> ensure_client_for_entry(KubeState& state, const std::string& path,
                                                      bool repeated_probe_failure) {
  if (auto refreshed = co_await refresh_if_changed(state, path); !refreshed) co_return fail(refreshed.error());
  {
    // The block ends the lock before the rebuild, which takes the same lock again, once to copy
    // the entry and once to store the client.
    auto entries = co_await state.entries.lock();
    auto entry = require_entry(*entries, path);
    if (!entry) co_return fail(entry.error());
    if ((*entry)->client) co_return Result<void>{};
  }
  co_return co_await rebuild_client_for_entry(state, path, repeated_probe_failure);
}

asio::awaitable<Result<void>> rebuild_client_for_entry(KubeState& state, const std::string& path,
                                                       bool repeated_probe_failure) {
  auto copy = co_await copy_entry(state, path);
  if (!copy) co_return fail(copy.error());
  auto built = co_await create_client_from_config(copy->config, path, copy->wsl_distro, state.exec_trust,
                                                  repeated_probe_failure);
  // An error returns before the store, so the entry keeps the client it had. A null client does go
  // on to the store and takes the old one's place.
  if (!built) co_return fail(built.error());
  auto entries = co_await state.entries.lock();
  // If the copy was made at generation 7 and the entry has since moved to 8, the client is refused
  // and released. The call still succeeds, so callers look the entry up again instead of assuming
  // a client.
  if (!store_built_client(*entries, path, copy->generation, std::move(*built))) {
    // The selection or the proxy changed while the client was built: it belongs to no one.
    log::debug(log_target, "Dropped a client built for a selection that changed meanwhile");
  }
  co_return Result<void>{};
}

asio::awaitable<Result<std::shared_ptr<kube::Client>>> named_context_client(
    KubeState& state, const std::string& name, const std::optional<settings::KubeconfigSourceRef>& source,
    bool allow_cached, ClientProfile profile, bool repeated_probe_failure) {
  auto path = co_await target_entry_path(state, source);
  if (!path) co_return fail(path.error());
  auto copy = co_await copy_entry(state, *path);
  if (!copy) co_return fail(copy.error());
  // With dev as the entry's current context, a request for dev can share the stored client, while
  // one for prod builds its own. An entry without a current context matches no name.
  if (allow_cached && copy->config.current_context == name && copy->client) co_return copy->client;
  // Changes only the copy, so the entry's selection stays as it is. This has to follow the
  // comparison above; done earlier, every name would match and a client for another context could
  // be returned.
  copy->config.current_context = name;
  auto built = co_await create_client_with_profile(copy->config, *path, copy->wsl_distro, state.exec_trust, profile,
                                                   repeated_probe_failure);
  if (!built) co_return fail(built.error());
  if (!*built) {
    co_return fail(
        QuelmarError::kubernetes("Can't connect to context '" + name + "'. Check that its cluster is reachable."));
  }
  co_return std::move(*built);
}

asio::awaitable<Result<std::shared_ptr<kube::Client>>> effective_client(
    KubeState& state, const std::optional<std::string>& context_name,
    const std::optional<settings::KubeconfigSourceRef>& source) {
  if (!context_name) co_return co_await ensure_active_client(state);
  co_return co_await named_context_client(state, *context_name, source, true, ClientProfile::standard);
}

asio::awaitable<Result<std::shared_ptr<kube::Client>>> long_lived_stream_client(
    KubeState& state, const std::optional<std::string>& context_name,
    const std::optional<settings::KubeconfigSourceRef>& source) {
  if (context_name) {
    // The cache is refused even for the current context, because the stored client carries a read
    // time-out.
    co_return co_await named_context_client(state, *context_name, source, false, ClientProfile::long_lived_stream);
  }
  const std::string path = co_await copy_active_path(state);
  auto copy = co_await copy_entry(state, path);
  if (!copy) co_return fail(copy.error());
  // Builds for the entry's own current context and does not store the result, so ordinary requests
  // keep their client with its time-out.
  auto built = co_await create_client_with_profile(copy->config, path, copy->wsl_distro, state.exec_trust,
                                                   ClientProfile::long_lived_stream);
  if (!built) co_return fail(built.error());
  if (!*built) {
    log::warn(log_target, unreachable_message);
    co_return fail(QuelmarError::kubernetes(std::string(unreachable_message)));
  }
  co_return std::move(*built);
}

}  // namespace quelmar::kubernetes
