/*
 * Applies a proxy plan to one kubeconfig context by running a local relay and pointing the
 * cluster's proxy-url at it in memory. A JSON plan is decoded at the bottom of the file, passes
 * through configure_context_proxy_core to the step for its mode, and ends as a status report. The
 * replaced proxy-urls are remembered per kubeconfig path and cluster, so teardown can put them
 * back. An edit of the config takes effect through flush_proxy_url_change, which writes the
 * snapshot and builds a new client. Transactions are checked between the awaited steps so that
 * superseded work stops early, and the config locks are taken entries first, then
 * original_proxy_urls.
 */
#include "proxies/proxy.hpp"

#include <array>

#include <openssl/crypto.h>

#include "app/dispatcher.hpp"
#include "kube/client.hpp"
#include "kubernetes/client_factory.hpp"
#include "kubernetes/kubeconfig_snapshot.hpp"
#include "kubernetes/kubeconfig_watcher.hpp"
#include "log/log.hpp"
#include "proxies/http_header_proxy.hpp"

namespace quelmar::kubernetes::proxy {
namespace {

namespace asio = boost::asio;
using Mode = ContextProxyPlan::Mode;

// The order must match the Mode enum, because mode_name indexes this table by the enum value and
// the plan decoder casts a matching index back to a Mode. For instance "sshSocks" sits at index 4
// and so decodes to the mode whose value is 4. Reordering one side alone would silently select
// another mode.
constexpr std::array<std::string_view, 6> mode_names = {"deferred",    "none",     "directSocks",
                                                        "httpHeaders", "sshSocks", "invalid"};

// Work without a transaction cannot be superseded, so an empty optional passes.
Result<void> ensure_current(const std::optional<Transaction>& t) {
  if (!t) return {};
  return t->state.ensure_current(t->id);
}

}  // namespace

// The index is not range checked: the mode must be one of the six enum values the table covers.
std::string_view mode_name(Mode mode) {
  return mode_names[static_cast<std::size_t>(mode)];
}

// The kind reported to the caller differs from the plan's mode name for SSH, where the mode is
// "sshSocks" but the kind is "socks". Deferred, none and invalid plans start no relay and share
// "none".
std::string_view kind_label(Mode mode) {
  switch (mode) {
    case Mode::direct_socks: return "directSocks";
    case Mode::http_headers: return "httpHeaders";
    case Mode::ssh_socks: return "socks";
    default: return "none";
  }
}

ProxySetupReport proxy_report(std::string_view status, std::string_view kind, std::optional<std::string> message) {
  return ProxySetupReport{std::string(status), std::string(kind), std::move(message)};
}

// The ordered JSON type keeps the keys in insertion order. The message key is present even without
// a message and then holds null.
nlohmann::ordered_json to_json(const ProxySetupReport& report) {
  nlohmann::ordered_json j;
  j["status"] = report.status;
  j["kind"] = report.kind;
  j["message"] = report.message ? nlohmann::ordered_json(*report.message) : nlohmann::ordered_json(nullptr);
  return j;
}

// Clears the SSH password and the header values inside the raw JSON, leaving the other fields
// readable. Missing or differently shaped fields are skipped, since the plan may be one that
// failed to decode.
void wipe_plan_secrets(nlohmann::json& plan) noexcept {
  auto wipe = [](nlohmann::json& value) {
    if (!value.is_string()) return;
    auto& text = value.get_ref<std::string&>();
    // The bytes go before clear(), which resets the length but leaves the old characters in the
    // buffer. Covering the capacity rather than the size also reaches what an earlier, longer text
    // left behind, and OPENSSL_cleanse is not optimized away as a plain memset could be.
    if (text.capacity() > 0) OPENSSL_cleanse(text.data(), text.capacity());
    text.clear();
  };
  if (!plan.is_object()) return;
  if (auto password = plan.find("sshPassword"); password != plan.end()) wipe(*password);
  auto headers = plan.find("headers");
  if (headers == plan.end() || !headers->is_array()) return;
  for (auto& header : *headers) {
    if (header.is_object()) {
      if (auto value = header.find("value"); value != header.end()) wipe(*value);
    } else if (header.is_array() && header.size() >= 2) {
      // A header may also come as a [name, value] pair, the positional form the ProxyHeaderInput
      // decoder accepts, so the secret is the second element.
      wipe(header[1]);
    }
  }
}

// Builds the loopback URL with the relay's access token in it, so the result is itself a secret
// and should stay out of logs. The relay must already hold a credential, because it is
// dereferenced without a check. With a configured port of 0 and a bound port of 50123, the URL
// ends in :50123.
std::string socks_relay_url(const socks_proxy::SocksProxy& relay) {
  // The port actually bound: a configured port of 0 lets the system choose one.
  const std::uint16_t port = relay.bound_port() != 0 ? relay.bound_port() : relay.config().local_port;
  std::string url = "socks5://";
  url.append(proxy_security::ProxyAccessCredential::USER_NAME);
  url.append(":");
  url.append(relay.credential()->token().expose());
  url.append("@127.0.0.1:");
  url.append(std::to_string(port));
  return url;
}

Result<std::optional<std::pair<std::string, std::string>>> point_context_at_relay(kube::Kubeconfig& config,
                                                                                  const std::string& context_name,
                                                                                  const std::string& relay_url) {
  const kube::NamedContext* context = nullptr;
  for (const auto& c : config.contexts) {
    // An entry with the right name but no context body is passed over, and the search goes on to a
    // later one with the same name.
    if (c.name == context_name && c.context) {
      context = &c;
      break;
    }
  }
  if (context == nullptr) {
    return fail(QuelmarError::kubernetes("Context '" + context_name + "' not found or has no cluster"));
  }
  const std::string cluster_name = context->context->cluster.value_or("");
  for (auto& cluster : config.clusters) {
    if (cluster.name != cluster_name) continue;
    if (!cluster.cluster || !cluster.cluster->proxy_url || !cluster.cluster->proxy_url->starts_with("socks5://")) {
      return std::optional<std::pair<std::string, std::string>>{};
    }
    std::string previous = std::exchange(*cluster.cluster->proxy_url, relay_url);
    return std::optional<std::pair<std::string, std::string>>{std::pair{cluster_name, std::move(previous)}};
  }
  return fail(QuelmarError::kubernetes("Cluster '" + cluster_name + "' not found"));
}

// Points the chosen context at the running relay. The relay URL is copied out first, then the
// config is edited under the commit guard, and the slow client rebuild follows with those locks
// released. A cluster without a socks5 proxy-url is not an error: the call succeeds with nothing
// changed and no flush.
asio::awaitable<Result<void>> rewrite_socks_proxy_host_core(const std::optional<std::string>& context_name,
                                                            std::optional<Transaction> transaction,
                                                            ProxyServices services) {
  // The path is copied once, so the edit and the later flush work on the same kubeconfig even if
  // the active one changes in between.
  const std::string path = co_await copy_active_path(services.kube);
  std::string url;
  {
    // The inner scope drops the relay lock before the commit guard and the config locks are
    // awaited, so they are never held together here.
    auto slot = services.proxies.relay;
    auto relay_guard = co_await slot->mutex.lock();
    if (!slot->relay) co_return fail(QuelmarError::socks_proxy(std::string(no_relay_message)));
    url = socks_relay_url(*slot->relay);
  }
  // Declared outside the branch so that the guard, when there is a transaction, stays held through
  // the config edit below. A refused guard ends the call before the config is touched.
  std::optional<runtime::ReadGuard> commit;
  if (transaction) {
    auto guard = co_await transaction->state.commit_guard(transaction->id);
    if (!guard) co_return fail(guard.error());
    commit.emplace(std::move(*guard));
  }
  bool changed = false;
  {
    auto entries = co_await services.kube.entries.lock();
    auto entry = require_entry_mut(*entries, path);
    if (!entry) co_return fail(entry.error());
    // An explicit context name wins over the kubeconfig's current context. With neither there is
    // no cluster to look up, and the call fails.
    std::string context;
    if (context_name) {
      context = *context_name;
    } else if ((*entry)->config.current_context) {
      context = *(*entry)->config.current_context;
    } else {
      co_return fail(QuelmarError::kubernetes(std::string(no_current_context_message)));
    }
    auto pointed = point_context_at_relay((*entry)->config, context, url);
    if (!pointed) co_return fail(pointed.error());
    if (!*pointed) {
      log::debug(log_target, "rewrite_socks_proxy_host: the cluster has no socks5 proxy-url to rewrite");
    } else {
      (*entry)->note_proxy_url_changed();
      // Taken while the entries lock is still held, in the same order as in the restore and header
      // paths. Taking the two in the opposite order somewhere could deadlock.
      auto remembered = co_await services.kube.original_proxy_urls.lock();
      // The first replaced proxy-url is the user's own: a later rewrite keeps it.
      remembered->try_emplace({path, (*pointed)->first}, std::move((*pointed)->second));
      log::info(log_target, "Rewrote the SOCKS proxy URL with instance authentication");
      changed = true;
    }
  }
  // Released before the flush, which waits for a client build and then acquires a commit guard of
  // its own.
  commit.reset();
  if (changed) co_return co_await flush_proxy_url_change(transaction, path, services);
  co_return Result<void>{};
}

// Makes an edited in-memory config effective: writes the snapshot, bumps the change counter and
// replaces the entry's client. With a transaction, the client is built first and nothing is
// published until the commit guard is held, so a superseded build leaves the snapshot, counter and
// client as they were. The edit to the config itself was made by the caller and is not undone here
// on failure.
asio::awaitable<Result<void>> flush_proxy_url_change(std::optional<Transaction> transaction, const std::string& path,
                                                     ProxyServices services) {
  // The config is copied under the lock so that the lock is not held while the client is being
  // built.
  kube::Kubeconfig config;
  std::optional<std::string> wsl_distro;
  {
    auto entries = co_await services.kube.entries.lock();
    auto entry = require_entry(*entries, path);
    if (!entry) co_return fail(entry.error());
    config = (*entry)->config;
    wsl_distro = (*entry)->wsl_distro;
  }
  // A snapshot that cannot be written is logged and does not fail the flush: the client is still
  // built from the config in memory.
  auto write_snapshot = [&] {
    if (auto written = kubeconfig_snapshot::write_config_to_snapshot(services.watcher.get(), config); !written) {
      log::warn(log_target, "Failed to write the rewritten config to snapshot");
    }
  };
  // Without a transaction there is nothing to race or commit against, so the snapshot and counter
  // are updated at once and the client is rebuilt afterwards.
  if (!transaction) {
    write_snapshot();
    services.kube.change_counter.fetch_add(1);
    co_return co_await rebuild_client_for_entry(services.kube, path);
  }
  if (auto current = ensure_current(transaction); !current) co_return fail(current.error());
  auto building = create_client_from_config(config, path, wsl_distro, services.kube.exec_trust);
  // Races the build against the transaction, so a newer one need not wait for a slow client build.
  // Two results are nested here: the outer one fails when the race was lost, the inner one carries
  // the build's own error.
  auto built = co_await transaction->state.race(transaction->id, std::move(building));
  if (!built) co_return fail(context_transaction::superseded_error());
  if (!*built) co_return fail(built->error());
  // The transaction may have been replaced while the build was awaited, so it is checked again
  // before waiting for the commit guard.
  if (auto current = ensure_current(transaction); !current) co_return fail(current.error());
  auto commit = co_await transaction->state.commit_guard(transaction->id);
  if (!commit) co_return fail(commit.error());
  write_snapshot();
  services.kube.change_counter.fetch_add(1);
  // The entry is looked up afresh, because the lock was released during the build and the entry
  // may be gone by now. The entry's namespaces are reset together with the client, so they do not
  // outlive the one they were held beside.
  auto entries = co_await services.kube.entries.lock();
  auto entry = require_entry_mut(*entries, path);
  if (!entry) co_return fail(entry.error());
  (*entry)->client = std::move(**built);
  (*entry)->namespaces.reset();
  co_return Result<void>{};
}

// Puts remembered proxy-urls back into the config of one path and returns whether a cluster was
// changed. It neither takes a commit guard nor rebuilds the client: the caller holds the guard
// where there is a transaction, and flushes when the result is true.
asio::awaitable<Result<bool>> restore_original_proxy_urls_in_memory(KubeState& kube, const std::string& path) {
  auto entries = co_await kube.entries.lock();
  auto entry = require_entry_mut(*entries, path);
  if (!entry) co_return fail(entry.error());
  auto remembered = co_await kube.original_proxy_urls.lock();
  auto& saved = *remembered;
  // The keys are ordered by path and then cluster name, so the saved URLs of one path lie next to
  // each other. Landing on another path or on the end means nothing is saved, and the config stays
  // untouched.
  auto first = saved.lower_bound({path, std::string()});
  if (first == saved.end() || first->first.first != path) co_return false;
  bool changed = false;
  for (auto& cluster : (*entry)->config.clusters) {
    if (!cluster.cluster) continue;
    auto it = saved.find({path, cluster.name});
    if (it == saved.end()) continue;
    // A saved URL is used once and then erased. The next rewrite can then remember the proxy-url
    // found at that time instead of being blocked by an old entry.
    cluster.cluster->proxy_url = std::move(it->second);
    saved.erase(it);
    changed = true;
  }
  // Saved proxy-urls whose cluster is gone are forgotten too.
  for (auto it = saved.lower_bound({path, std::string()}); it != saved.end() && it->first.first == path;) {
    // erase returns the following iterator, which is why the loop header has no increment.
    it = saved.erase(it);
  }
  // Forgetting URLs of vanished clusters does not count as a change: the config is the same, so no
  // new client is needed.
  if (changed) {
    (*entry)->note_proxy_url_changed();
    log::info(log_target, "Restored original proxy-urls in memory");
  }
  co_return changed;
}

// Restores the saved proxy-urls of the active kubeconfig and flushes if that changed a cluster.
// With nothing saved it succeeds without a snapshot write or client rebuild, so it can be called
// again after a restore has already run.
asio::awaitable<Result<void>> restore_proxy_urls_core(std::optional<Transaction> transaction, ProxyServices services) {
  const std::string path = co_await copy_active_path(services.kube);
  bool changed = false;
  {
    // The block ends the guard's life before the flush below, which takes its own.
    std::optional<runtime::ReadGuard> commit;
    if (transaction) {
      auto guard = co_await transaction->state.commit_guard(transaction->id);
      if (!guard) co_return fail(guard.error());
      commit.emplace(std::move(*guard));
    }
    auto restored = co_await restore_original_proxy_urls_in_memory(services.kube, path);
    if (!restored) co_return fail(restored.error());
    changed = *restored;
  }
  if (changed) co_return co_await flush_proxy_url_change(transaction, path, services);
  co_return Result<void>{};
}

// Stops the SSH relay and then the header forwarder, checking the transaction before, between and
// after the two. The check in the middle matters: once a newer transaction has taken over during
// the first stop, this one must not go on and stop its forwarder. A null header_proxies means
// there is no forwarder to stop.
asio::awaitable<Result<void>> stop_both_local_proxies(Transaction transaction, ProxyServices services) {
  if (auto current = transaction.state.ensure_current(transaction.id); !current) co_return fail(current.error());
  if (auto removed = co_await socks_proxy::remove_socks_proxy_core(services.proxies); !removed) {
    co_return fail(removed.error());
  }
  if (auto current = transaction.state.ensure_current(transaction.id); !current) co_return fail(current.error());
  if (services.header_proxies != nullptr) {
    if (auto stopped = co_await http_header_proxy::stop_header_proxy(*services.header_proxies); !stopped) {
      co_return fail(stopped.error());
    }
  }
  co_return transaction.state.ensure_current(transaction.id);
}

// Lets headers go only to the proxy they were saved for, since their values are held as secrets.
// The comparison is between proxy origins as proxy_origin gives them, not between the full URL
// texts. A missing or unparsable record never passes: the error then names "an unrecorded proxy"
// as the saved one. If the current URL has no valid origin, that error is returned instead.
Result<void> require_pinned_upstream(const std::string& context_name, const std::optional<std::string>& recorded,
                                     std::string_view current_proxy_url) {
  auto current = http_header_proxy::proxy_origin(current_proxy_url);
  if (!current) return fail(std::move(current.error()));
  std::string saved_for = "an unrecorded proxy";
  if (recorded) {
    if (auto origin = http_header_proxy::proxy_origin(*recorded)) {
      if (*origin == *current) return {};
      saved_for = std::move(*origin);
    }
  }
  return fail(QuelmarError::http_proxy("Proxy headers for '" + context_name + "' were saved for " + saved_for +
                                       ", but the kubeconfig now uses " + *current +
                                       ". Confirm them in Settings -> Kubeconfig -> context -> HTTP/HTTPS Proxy to "
                                       "send them to this proxy."));
}

// Starts the header forwarder in front of the cluster's own proxy and redirects the cluster's
// proxy-url to it. The config must hold the original proxy-url on entry, because whatever it holds
// is taken as the forwarder's upstream; apply_http_headers restores it beforehand. The change is
// made in memory only, and the caller has to flush it.
asio::awaitable<Result<void>> apply_proxy_headers_core(std::vector<ProxyHeaderInput> headers,
                                                       std::optional<Transaction> transaction, KubeState& kube,
                                                       const std::string& path, const std::string& context_name,
                                                       const std::optional<std::string>& expected_upstream,
                                                       http_header_proxy::HttpHeaderProxyState& header_proxies) {
  if (auto current = ensure_current(transaction); !current) co_return fail(current.error());
  std::string cluster_name;
  std::string upstream_url;
  std::string server_url;
  {
    // The names and URLs are copied out so that the entries lock is free while the forwarder
    // starts. The cluster is therefore searched for again before it is changed.
    auto entries = co_await kube.entries.lock();
    auto entry = require_entry(*entries, path);
    if (!entry) co_return fail(entry.error());
    const auto& config = (*entry)->config;
    const auto context = std::find_if(config.contexts.begin(), config.contexts.end(),
                                      [&](const auto& c) { return c.name == context_name; });
    if (context == config.contexts.end() || !context->context || !context->context->cluster) {
      co_return fail(QuelmarError::kubernetes("Context '" + context_name + "' not found or has no cluster"));
    }
    cluster_name = *context->context->cluster;
    const auto cluster = std::find_if(config.clusters.begin(), config.clusters.end(),
                                      [&](const auto& c) { return c.name == cluster_name; });
    // The forwarder adds headers on the way to an existing proxy, so a cluster without a proxy-url
    // is refused rather than given one.
    if (cluster == config.clusters.end() || !cluster->cluster || !cluster->cluster->proxy_url) {
      co_return fail(QuelmarError::kubernetes("Cluster '" + cluster_name +
                                              "' has no proxy-url, so there is nothing to add headers to"));
    }
    if (!cluster->cluster->server) {
      co_return fail(
          QuelmarError::kubernetes("Cluster '" + cluster_name + "' has no server, so there is nothing to tunnel to"));
    }
    upstream_url = *cluster->cluster->proxy_url;
    server_url = *cluster->cluster->server;
  }
  // Checked before the start, because the headers are moved into the forwarder there.
  if (auto pinned = require_pinned_upstream(context_name, expected_upstream, upstream_url); !pinned) {
    co_return fail(pinned.error());
  }
  auto started =
      co_await http_header_proxy::start_header_proxy(header_proxies, std::move(headers), server_url, upstream_url);
  if (!started) co_return fail(started.error());
  // The forwarder is already running at this point while the config does not refer to it yet, so a
  // superseded call stops it before returning.
  if (auto current = ensure_current(transaction); !current) {
    co_await http_header_proxy::stop_header_proxy(header_proxies);
    co_return fail(current.error());
  }
  std::optional<runtime::ReadGuard> commit;
  if (transaction) {
    auto guard = co_await transaction->state.commit_guard(transaction->id);
    if (!guard) co_return fail(guard.error());
    commit.emplace(std::move(*guard));
  }
  {
    auto entries = co_await kube.entries.lock();
    auto entry = require_entry_mut(*entries, path);
    if (!entry) co_return fail(entry.error());
    auto remembered = co_await kube.original_proxy_urls.lock();
    auto& clusters = (*entry)->config.clusters;
    const auto cluster =
        std::find_if(clusters.begin(), clusters.end(), [&](const auto& c) { return c.name == cluster_name; });
    if (cluster == clusters.end()) co_return fail(QuelmarError::kubernetes("Cluster '" + cluster_name + "' not found"));
    if (cluster->cluster) {
      // The first replaced proxy-url is the user's own: a later rewrite keeps it.
      remembered->try_emplace({path, cluster_name}, upstream_url);
      // The started result holds the forwarder's local URL. The remembered value above is the
      // upstream copied earlier, not this one.
      cluster->cluster->proxy_url = std::move(*started);
      (*entry)->note_proxy_url_changed();
    }
  }
  commit.reset();
  log::info(log_target, "Applied proxy headers by redirecting the cluster proxy-url to the local forwarder");
  co_return Result<void>{};
}

namespace {

// Replaces whatever relay was running with an SSH tunnel. The proxy-urls are restored before the
// tunnel starts, so the rewrite at the end sees the cluster's own socks5 URL and remembers that
// one, not the address of a stopped relay. The rewrite must come after the creation, because it
// reads the port and token from the running relay.
asio::awaitable<Result<ProxySetupReport>> apply_ssh_socks(SshSocksPlan plan, ProxyServices services,
                                                          const std::string& context_name, Transaction transaction) {
  if (auto stopped = co_await stop_both_local_proxies(transaction, services); !stopped) co_return fail(stopped.error());
  if (auto restored = co_await restore_proxy_urls_core(transaction, services); !restored) {
    co_return fail(restored.error());
  }
  if (auto current = transaction.state.ensure_current(transaction.id); !current) co_return fail(current.error());
  socks_proxy::TunnelRequest request;
  request.ssh_host = std::move(plan.ssh_host);
  request.ssh_port = plan.ssh_port;
  request.ssh_username = std::move(plan.ssh_username);
  request.ssh_password = std::move(plan.ssh_password);
  request.ssh_private_key_path = std::move(plan.ssh_private_key_path);
  request.local_port = plan.local_port;
  request.use_proxy_dns = plan.use_proxy_dns;
  request.enable_wsl_listener = plan.enable_wsl_listener;
  auto created = co_await socks_proxy::create_socks_proxy_core(services.proxies, services.relay_core,
                                                               std::move(request), &transaction.state, transaction.id);
  if (!created) co_return fail(created.error());
  const std::optional<std::string> context = context_name;
  if (auto rewritten = co_await rewrite_socks_proxy_host_core(context, transaction, services); !rewritten) {
    co_return fail(rewritten.error());
  }
  co_return proxy_report("settled", "socks", std::nullopt);
}

// Sets up header forwarding with a single flush: the restore is done in memory only, and one
// client build then covers both the restore and the redirect. services.header_proxies must not be
// null here, which configure_context_proxy_core has checked.
asio::awaitable<Result<ProxySetupReport>> apply_http_headers(HttpHeadersPlan plan, ProxyServices services,
                                                             const std::string& context_name, Transaction transaction) {
  // A header value with a line break or another control byte must never reach a socket: the
  // whole plan is refused before anything is stopped or started.
  if (auto valid = http_header_proxy::validate_headers(plan.headers); !valid) co_return fail(valid.error());
  // The SSH relay goes; a running forwarder is replaced by the start below.
  if (auto removed = co_await socks_proxy::remove_socks_proxy_core(services.proxies); !removed) {
    co_return fail(removed.error());
  }
  if (auto current = transaction.state.ensure_current(transaction.id); !current) co_return fail(current.error());
  const std::string path = co_await copy_active_path(services.kube);
  bool restored = false;
  {
    // The guard is limited to this block, because apply_proxy_headers_core acquires one itself.
    auto commit = co_await transaction.state.commit_guard(transaction.id);
    if (!commit) co_return fail(commit.error());
    auto back = co_await restore_original_proxy_urls_in_memory(services.kube, path);
    if (!back) co_return fail(back.error());
    restored = *back;
  }
  const std::optional<Transaction> guarded = transaction;
  auto applied = co_await apply_proxy_headers_core(std::move(plan.headers), guarded, services.kube, path, context_name,
                                                   plan.expected_upstream, *services.header_proxies);
  // The config differs from the live client if either step changed it. When the restore succeeded
  // but the headers could not be applied, the flush still runs, so the client follows the restored
  // proxy-url before the error is returned. When neither holds, the build is skipped.
  if (applied || restored) {
    if (auto flushed = co_await flush_proxy_url_change(guarded, path, services); !flushed) {
      co_return fail(flushed.error());
    }
  }
  if (!applied) {
    // A failed stop is logged only, so that the reason the apply failed is what reaches the
    // caller.
    if (auto stopped = co_await http_header_proxy::stop_header_proxy(*services.header_proxies); !stopped) {
      log::warn(log_target, "Failed to stop the header forwarder after a failed apply");
    }
    co_return fail(applied.error());
  }
  co_return proxy_report("settled", "httpHeaders", std::nullopt);
}

// Dispatches on the mode. The two relay modes do their own teardown, while the rest share the one
// below and differ only in their report. The plan is taken by reference and only its payload is
// moved out, so the caller can still read plan.mode when it reports a failure.
asio::awaitable<Result<ProxySetupReport>> apply_mode(ContextProxyPlan& plan, ProxyServices services,
                                                     const std::string& context_name, Transaction transaction) {
  if (plan.mode == Mode::ssh_socks) {
    co_return co_await apply_ssh_socks(std::move(plan.ssh_socks), services, context_name, transaction);
  }
  if (plan.mode == Mode::http_headers) {
    co_return co_await apply_http_headers(std::move(plan.http_headers), services, context_name, transaction);
  }
  if (auto stopped = co_await stop_both_local_proxies(transaction, services); !stopped) co_return fail(stopped.error());
  if (auto restored = co_await restore_proxy_urls_core(transaction, services); !restored) {
    co_return fail(restored.error());
  }
  switch (plan.mode) {
    case Mode::deferred: co_return proxy_report("deferred", "none", std::nullopt);
    case Mode::direct_socks: co_return proxy_report("settled", "directSocks", std::nullopt);
    // An invalid plan still tears down the old relays and restores the URLs. It is then reported
    // with status "error" inside a successful result, so the failure cleanup in the caller does
    // not run.
    case Mode::invalid: co_return proxy_report("error", "none", std::move(plan.message));
    default: co_return proxy_report("settled", "none", std::nullopt);
  }
}

}  // namespace

// Runs a whole plan and decides how a failure is reported. An ordinary failure becomes a
// successful result whose report has status "error", after both relays are stopped and the
// proxy-urls restored. A superseded transaction is returned as an error without that cleanup,
// because the state now belongs to a newer one.
asio::awaitable<Result<ProxySetupReport>> configure_context_proxy_core(ContextProxyPlan plan, ProxyServices services,
                                                                       const std::string& context_name,
                                                                       Transaction transaction) {
  if (auto current = transaction.state.ensure_current(transaction.id); !current) co_return fail(current.error());
  // A null service pointer marks a relay kind that cannot be used. The other modes need neither
  // pointer and count as available.
  const bool available = plan.mode == Mode::ssh_socks      ? services.relay_core != nullptr
                         : plan.mode == Mode::http_headers ? services.header_proxies != nullptr
                                                           : true;
  if (!available) {
    // This relay kind is not part of this build: nothing is stopped or changed.
    const std::string what = plan.mode == Mode::ssh_socks ? "SSH tunnels" : "HTTP header proxies";
    co_return proxy_report("error", kind_label(plan.mode), what + " are not available in this build");
  }
  auto applied = co_await apply_mode(plan, services, context_name, transaction);
  if (applied) co_return applied;
  // Supersession is recognized by the error's text, so code that wraps or rewords that message
  // would send a superseded call into the cleanup below.
  if (applied.error().message() == context_transaction::superseded_message) co_return fail(applied.error());
  // Keep the failure's text, stop both relays, put the proxy-urls back, and report it.
  std::string message = applied.error().message();
  // If the cleanup itself fails, its error is returned in place of the report.
  if (auto cleaned = co_await stop_both_local_proxies(transaction, services); !cleaned) co_return fail(cleaned.error());
  if (auto back = co_await restore_proxy_urls_core(transaction, services); !back) co_return fail(back.error());
  co_return proxy_report("error", kind_label(plan.mode), std::move(message));
}

// Decodes the plan just to see whether it would be accepted: an empty optional means it decodes,
// otherwise the text explains why not.
std::optional<std::string> ActivationProxyPlans::plan_decode_error(const nlohmann::json& plan) const {
  auto decoded = json::decode<ContextProxyPlan>(plan);
  if (decoded) return std::nullopt;
  return decoded.error().message;
}

// Decodes and runs a plan under an existing transaction id. Unlike configure_command it takes no
// operation guard, and it leaves the const JSON, including its secrets, as it is. A plan that
// fails to decode is an error here, while one that fails to apply normally comes back as a report.
asio::awaitable<Result<nlohmann::ordered_json>> ActivationProxyPlans::apply_plan(const nlohmann::json& plan,
                                                                                 const std::string& context_name,
                                                                                 std::uint64_t transaction_id) {
  auto decoded = json::decode<ContextProxyPlan>(plan);
  if (!decoded) co_return fail(QuelmarError::other(decoded.error().message));
  Transaction transaction{m_transactions, transaction_id};
  auto applied = co_await configure_context_proxy_core(std::move(*decoded), m_services, context_name, transaction);
  if (!applied) co_return fail(applied.error());
  co_return to_json(*applied);
}

namespace {

using dispatcher::Answer;
using dispatcher::Invocation;

asio::awaitable<Answer> configure_command(Invocation inv, ProxyServices services,
                                          context_transaction::ContextTransactionState& transactions) {
  auto context_name = dispatcher::arg<std::string>(inv, "contextName");
  if (!context_name) co_return Answer::error(context_name.error());
  auto id = dispatcher::arg<std::uint64_t>(inv, "transactionId");
  if (!id) co_return Answer::error(id.error());
  auto plan = dispatcher::arg<ContextProxyPlan>(inv, "proxyPlan");
  // The secrets have been copied into the decoded plan by now, so the raw JSON can be wiped. This
  // comes before the decode result is examined, so that a plan that was rejected is wiped as well.
  if (auto raw = inv.args.find("proxyPlan"); raw != inv.args.end()) wipe_plan_secrets(*raw);
  if (!plan) co_return Answer::error(plan.error());
  // The guard lives until the coroutine returns and so covers the whole configuration. The
  // transaction is checked after the wait, since a newer one may have begun in the meantime.
  auto operation = co_await transactions.operation_guard();
  Transaction transaction{transactions, *id};
  if (auto current = transactions.ensure_current(*id); !current) co_return Answer::error(current.error());
  auto report = co_await configure_context_proxy_core(std::move(*plan), services, *context_name, transaction);
  if (!report) co_return Answer::error(report.error());
  co_return Answer::value(to_json(*report));
}

asio::awaitable<Answer> rewrite_command(ProxyServices services) {
  // An empty name selects the kubeconfig's current context. It is a named local because the
  // awaited coroutine takes it by reference, and this frame keeps it alive until that call is
  // done.
  const std::optional<std::string> no_context;
  co_return dispatcher::answer(co_await rewrite_socks_proxy_host_core(no_context, std::nullopt, services));
}

asio::awaitable<Answer> restore_command(ProxyServices services) {
  co_return dispatcher::answer(co_await restore_proxy_urls_core(std::nullopt, services));
}

}  // namespace

// The services are captured by value but the transaction state by reference, so the state must
// outlive the returned commands. The lambdas are plain functions that return a coroutine, and the
// coroutines take the services by value, so a running command does not depend on its lambda's
// captures.
std::vector<dispatcher::CommandDesc> commands(ProxyServices services,
                                              context_transaction::ContextTransactionState& transactions) {
  using dispatcher::async_command;
  return {
      async_command("configure_context_proxy",
                    [services, &transactions](Invocation inv) {
                      return configure_command(std::move(inv), services, transactions);
                    }),
      async_command("kubernetes_wrapper_rewrite_socks_proxy_host",
                    [services](Invocation) { return rewrite_command(services); }),
      async_command("kubernetes_wrapper_restore_proxy_urls",
                    [services](Invocation) { return restore_command(services); }),
  };
}

}  // namespace quelmar::kubernetes::proxy

namespace quelmar::json {

using kubernetes::proxy::ContextProxyPlan;
using kubernetes::proxy::ProxyHeaderInput;

namespace {

/// Secret texts go straight from the JSON value into their own buffer.
Decoded<SecretString> decode_secret(const Json& v) {
  if (!v.is_string()) return fail(invalid_type_message(v, "a string"));
  return SecretString::copy_of(v.get_ref<const std::string&>());
}

Decoded<ContextProxyPlan> decode_http_headers(const Json& v, ContextProxyPlan plan) {
  auto r = RecordReader::open(v, "variant ContextProxyPlan::HttpHeaders");
  if (!r) return tl::unexpected(r.error());
  auto& p = plan.http_headers;
  auto read = r->read(Field{"headers", p.headers}, Field{"enableWslListener", p.enable_wsl_listener},
                      Field{"expectedUpstream", p.expected_upstream});
  if (!read) return tl::unexpected(read.error());
  return plan;
}

// The password is read apart from the other fields so that it goes straight into a SecretString.
// Absent and null both leave it unset, while another non-string value is an error. The reads run
// in sequence, so a bad host or port is reported before a bad password.
Decoded<ContextProxyPlan> decode_ssh_socks(const Json& v, ContextProxyPlan plan) {
  auto r = RecordReader::open(v, "variant ContextProxyPlan::SshSocks");
  if (!r) return tl::unexpected(r.error());
  auto& p = plan.ssh_socks;
  auto read = r->read(Field{"localPort", p.local_port}, Field{"sshHost", p.ssh_host}, Field{"sshPort", p.ssh_port},
                      Field{"sshUsername", p.ssh_username});
  if (!read) return tl::unexpected(read.error());
  if (const Json* password = r->find("sshPassword"); password != nullptr && !password->is_null()) {
    auto secret = decode_secret(*password);
    if (!secret) return tl::unexpected(secret.error());
    p.ssh_password = std::move(*secret);
  }
  read = r->read(Field{"sshPrivateKeyPath", p.ssh_private_key_path}, Field{"enableWslListener", p.enable_wsl_listener},
                 Field{"useProxyDns", p.use_proxy_dns});
  if (!read) return tl::unexpected(read.error());
  return plan;
}

}  // namespace

// Accepts a header as an object or as a [name, value] array, with the positional names mapping
// array places to fields.
Decoded<ProxyHeaderInput> Decoder<ProxyHeaderInput>::decode(const Json& v) {
  static constexpr std::array<std::string_view, 2> positional = {"name", "value"};
  auto r = RecordReader::open(v, "ProxyHeaderInput", positional);
  if (!r) return tl::unexpected(r.error());
  ProxyHeaderInput header;
  if (auto read = r->read(Field{"name", header.name}); !read) return tl::unexpected(read.error());
  const Json* value = r->find("value");
  // The error depends on the input's shape. An array such as ["X"] has no second element and
  // reports "invalid length 1", while an object reports the missing field by name.
  if (value == nullptr)
    return fail(v.is_array() ? "invalid length " + std::to_string(v.size()) +
                                   ", expected struct ProxyHeaderInput with 2 elements"
                             : missing_field_message("value"));
  auto secret = decode_secret(*value);
  if (!secret) return tl::unexpected(secret.error());
  header.value = std::move(*secret);
  return header;
}

// Reads the "mode" tag first and lets it choose which other fields are decoded. The tag is
// compared exactly, including case, and its index in mode_names becomes the enum value.
Decoded<ContextProxyPlan> Decoder<ContextProxyPlan>::decode(const Json& v) {
  if (!v.is_object()) return fail(invalid_type_message(v, "internally tagged enum ContextProxyPlan"));
  auto mode = v.find("mode");
  if (mode == v.end()) return fail(missing_field_message("mode"));
  if (!mode->is_string()) return fail(invalid_type_message(*mode, "variant identifier"));
  const auto& text = mode->get_ref<const std::string&>();
  for (std::size_t i = 0; i < kubernetes::proxy::mode_names.size(); ++i) {
    if (text != kubernetes::proxy::mode_names[i]) continue;
    ContextProxyPlan plan;
    plan.mode = static_cast<ContextProxyPlan::Mode>(i);
    switch (plan.mode) {
      case ContextProxyPlan::Mode::http_headers: return decode_http_headers(v, std::move(plan));
      case ContextProxyPlan::Mode::ssh_socks: return decode_ssh_socks(v, std::move(plan));
      case ContextProxyPlan::Mode::invalid: {
        auto r = RecordReader::open(v, "variant ContextProxyPlan::Invalid");
        if (!r) return tl::unexpected(r.error());
        if (auto read = r->read(Field{"message", plan.message}); !read) return tl::unexpected(read.error());
        return plan;
      }
      // Deferred, none and directSocks carry no further data, so other fields in the object are
      // not looked at.
      default: return plan;
    }
  }
  return fail(unknown_variant_message(text, kubernetes::proxy::mode_names));
}

}  // namespace quelmar::json
