/*
 * Changes the selection that the active kubeconfig entry holds in memory and keeps its other
 * copies in step: the snapshot, the settings and, when allowed, the source file. A reload reads
 * the file without holding a lock, then merges the old entry's context, namespace and relay
 * addresses into the fresh copy and swaps it in under the entries and remembered proxy-url locks.
 * A namespace change edits the entry first and derives the snapshot and the settings record from
 * the result. Where both locks are needed, entries is taken before the remembered proxy-urls, and
 * that order must stay the same everywhere.
 */
#include "kubernetes/session_changes.hpp"

#include "base/utf8.hpp"
#include "json/nlohmann.hpp"
#include "kubernetes/discovery_hooks.hpp"
#include "kubernetes/kubeconfig_snapshot.hpp"
#include "kubernetes/kubeconfig_watcher.hpp"
#include "log/log.hpp"
#include "settings/settings.hpp"

namespace quelmar::kubernetes {

namespace asio = boost::asio;
using dispatcher::Answer;
using dispatcher::Invocation;

// Tries the terminal's context first and looks at the previous one only when that is missing from
// the file. With contexts a and b in the file, current a, and a previous b in namespace team, the
// result is current b in team, `changed` true and `followed` empty. When the terminal wins, the
// previous namespace is dropped too, because it belonged to another selection.
Repinned repin_active_context(kube::Kubeconfig& config, std::optional<std::string> terminal_context,
                              std::optional<PreviousContext> previous) {
  // An unknown terminal context falls through to the previous one instead of failing the reload.
  if (terminal_context && config.find_context(*terminal_context) != nullptr) {
    config.current_context = *terminal_context;
    return {true, std::move(terminal_context)};
  }
  // An empty result leaves the current context that the file itself names.
  if (!previous) return {};
  auto* context = config.find_context(previous->name);
  if (context == nullptr) return {};
  config.current_context = previous->name;
  // A namespace chosen in memory (not written to the file) stays chosen.
  if (previous->namespace_name && context->context) context->context->namespace_ = previous->namespace_name;
  // `followed` stays empty here, so reload_config does not tell discovery about a context that was
  // merely kept.
  return {true, std::nullopt};
}

// Compares what the file says now with the address the relay replaced. If the file had A and
// memory had relay R, a file that still says A gets R again; a file that now says B keeps B and
// the answer is true.
bool reapply_proxy_rewrites(kube::Kubeconfig& config, std::vector<ProxyRewrite> rewrites,
                            RememberedProxyUrls& remembered, const std::string& path) {
  bool needs_setup = false;
  for (auto& rewrite : rewrites) {
    auto* cluster = config.find_cluster(rewrite.cluster_name);
    // A cluster that was removed, or that lost its proxy-url, counts as changed as well; the tests
    // for presence come first so that the comparison never reads an empty optional.
    if (cluster == nullptr || !cluster->cluster || !cluster->cluster->proxy_url ||
        *cluster->cluster->proxy_url != rewrite.original_url) {
      needs_setup = true;
      // One changed cluster does not stop the others from getting their relay back.
      continue;
    }
    cluster->cluster->proxy_url = std::move(rewrite.rewritten_url);
    // The record must accompany the relay address: the next reload and renderer_proxy_url both
    // find the original through it.
    remembered.insert_or_assign({path, rewrite.cluster_name}, std::move(rewrite.original_url));
  }
  return needs_setup;
}

// The result of the update alone does not tell which half failed, so the callback sets `read` when
// it is reached, and the warning is chosen from that.
void persist_active_namespace(settings::SettingsState& settings_state, const std::string& active_path,
                              const std::string& context_name, const std::string& namespace_name) {
  bool read = false;
  auto updated = settings::SettingsManager::update_settings(settings_state, [&](settings::AppSettings& s) {
    read = true;
    if (!s.last_active_context) return false;
    auto& last = *s.last_active_context;
    // Only the record of the selection that changed: another file's or context's record
    // must not take this namespace.
    if (last.source.type != settings::KubeconfigSourceRef::Type::native || last.source.path != active_path ||
        last.context_name != context_name) {
      return false;
    }
    last.namespace_name = namespace_name;
    return true;
  });
  if (updated) return;
  if (read) {
    log::warn(log_target, "Failed to persist current namespace (non-fatal)");
  } else {
    log::warn(log_target, "Failed to read settings while persisting namespace (non-fatal)");
  }
}

namespace {

// The relay proxy-urls of the in-memory copy that the remembered proxy-urls can carry over.
std::vector<ProxyRewrite> collect_proxy_rewrites(const kube::Kubeconfig& config, const RememberedProxyUrls& remembered,
                                                 const std::string& path) {
  // A cluster needs both a remembered original and a proxy-url in memory to be carried over; the
  // others simply take what the fresh file says.
  std::vector<ProxyRewrite> rewrites;
  for (const auto& cluster : config.clusters) {
    auto record = remembered.find({path, cluster.name});
    if (record == remembered.end() || !cluster.cluster || !cluster.cluster->proxy_url) continue;
    rewrites.push_back({cluster.name, *cluster.cluster->proxy_url, record->second});
  }
  return rewrites;
}

// Without a current context there is nothing to carry over. A current context that has no details
// yields its name with no namespace, and repin_active_context then leaves the file's namespace
// alone.
std::optional<PreviousContext> previous_context(const kube::Kubeconfig& config) {
  if (!config.current_context) return std::nullopt;
  PreviousContext previous{*config.current_context, std::nullopt};
  if (const auto* context = config.find_context(*config.current_context); context != nullptr && context->context) {
    previous.namespace_name = context->context->namespace_;
  }
  return previous;
}

}  // namespace

asio::awaitable<Result<bool>> reload_config(KubeState& state, const kubeconfig_watcher::WatcherSlot& watcher,
                                            DiscoveryHooks& discovery) {
  const std::string path = co_await copy_active_path(state);
  if (path.empty()) co_return fail(not_initialized_error());

  std::optional<std::string> wsl_distro;
  {
    // The lock is held just for this lookup, so other commands can use the entries while the file
    // is read.
    auto entries = co_await state.entries.lock();
    if (auto it = entries->find(path); it != entries->end()) wsl_distro = it->second.wsl_distro;
  }
  auto fresh = load_entry_from_path(path, wsl_distro);
  // A load failure returns before anything is modified: the old entry, its remembered proxy-urls
  // and its client all stay.
  if (!fresh) co_return fail(fresh.error());
  std::optional<std::string> terminal_context;
  if (auto* w = watcher.get()) terminal_context = w->take_terminal_context();

  // What the new copy carries over is read from the entry as it is when the new copy
  // replaces it, in the same lock scope: an init, a switch, a namespace change or a relay
  // set-up that committed while the file was read is carried over, never written back over.
  Repinned repinned;
  bool had_rewrites = false;
  bool needs_setup = false;
  // Stays empty when nothing was carried over, which tells the snapshot refresh that there is no
  // in-memory variant to use.
  std::optional<kube::Kubeconfig> in_memory;
  {
    auto entries = co_await state.entries.lock();
    auto remembered = co_await state.original_proxy_urls.lock();
    std::vector<ProxyRewrite> rewrites;
    std::optional<PreviousContext> previous;
    if (auto it = entries->find(path); it != entries->end()) {
      rewrites = collect_proxy_rewrites(it->second.config, *remembered, path);
      previous = previous_context(it->second.config);
    }
    // Noted before the vector is moved away below.
    had_rewrites = !rewrites.empty();
    // Must come after the rewrites are collected, since they are read from these records, and
    // before they are reapplied, since that adds back the ones that still hold.
    drop_remembered_proxy_urls(*remembered, path);
    repinned = repin_active_context(fresh->config, std::move(terminal_context), std::move(previous));
    needs_setup = reapply_proxy_rewrites(fresh->config, std::move(rewrites), *remembered, path);
    // Copied before the entry takes `fresh` by move in the next step.
    if (repinned.changed || had_rewrites) in_memory = fresh->config;
    entries->insert_or_assign(path, std::move(*fresh));
  }

  kubeconfig_snapshot::refresh_snapshot(watcher.get(), path, in_memory, log_target,
                                        "Snapshot refresh after reload failed (non-fatal)");

  // Runs after both locks are released, so discovery's work does not hold up other users of the
  // entries.
  if (repinned.followed) {
    auto follow = discovery.follow_terminal_context(std::move(*repinned.followed));
    co_await std::move(follow);
  }
  if (needs_setup) log::debug(log_target, "A rewritten proxy-url changed on disk; the proxy must be set up again");
  co_return needs_setup;
}

asio::awaitable<Result<void>> refresh_if_changed(KubeState& state, const std::string& path) {
  if (state.watcher == nullptr || state.discovery == nullptr || path.empty()) co_return Result<void>{};
  // Commands that notice the same change queue here; the later one then compares its stamp with
  // the entry the earlier one stored, instead of starting a second reload alongside it.
  auto refreshing = co_await state.refresh_mutex.lock();
  // Checked after the wait, because the active path can change while another refresh runs.
  if (co_await copy_active_path(state) != path) co_return Result<void>{};
  // A file that is gone leaves the in-memory copy serving, as before.
  const auto now = file_stamp(path);
  if (!now) co_return Result<void>{};
  kube::Kubeconfig before;
  std::shared_ptr<kube::Client> client;
  std::optional<std::vector<std::string>> namespaces;
  {
    auto entries = co_await state.entries.lock();
    auto it = entries->find(path);
    if (it == entries->end() || it->second.loaded_stamp == now) co_return Result<void>{};
    // Kept aside because the reload replaces the whole entry, and with it the client and the
    // namespace list.
    before = it->second.config;
    client = it->second.client;
    namespaces = it->second.namespaces;
  }
  log::info(log_target, "The active kubeconfig changed on disk; reading it again");
  auto reloaded = co_await reload_config(state, *state.watcher, *state.discovery);
  if (!reloaded) {
    log::warn(log_target, "Could not load the changed active kubeconfig");
    co_return fail(QuelmarError::coded(
        ErrorCode::kubeconfig_invalid,
        "Could not load kubeconfig '" + quote_outside_text(path) + "': " + reloaded.error().message()));
  }
  auto entries = co_await state.entries.lock();
  // Compared after the selection was carried over, so a file rewritten with the same bytes matches
  // even when the namespace was chosen in memory only.
  if (auto it = entries->find(path); it != entries->end() && client && it->second.config == before) {
    // Nothing the client was built from moved: keep it and its connections.
    it->second.client = std::move(client);
    it->second.namespaces = std::move(namespaces);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> set_current_namespace(KubeState& state, settings::SettingsState& settings_state,
                                                    const kubeconfig_watcher::WatcherSlot& watcher,
                                                    const std::string& namespace_name) {
  // Settings that cannot be read count as no permission to modify the source file.
  bool write_source = false;
  if (auto s = settings::SettingsManager::get_settings(settings_state)) write_source = s->modify_kubeconfig_files;
  // Raised before the first wait, so a namespace listing already under way is recognised as
  // outdated. It is raised even if the change fails afterwards.
  state.change_counter.fetch_add(1);
  const std::string path = co_await copy_active_path(state);

  std::string context_name;
  std::optional<kube::Kubeconfig> in_memory;
  {
    auto entries = co_await state.entries.lock();
    auto entry = require_entry_mut(*entries, path);
    if (!entry) co_return fail(entry.error());
    // The edit is made on a copy, so the early returns below leave the entry as it was.
    kube::Kubeconfig copy = (*entry)->config;
    if (!copy.current_context) co_return fail(QuelmarError::other("No current context"));
    auto* context = copy.find_context(*copy.current_context);
    if (context == nullptr) co_return fail(QuelmarError::other("No current context"));
    if (!context->context) co_return fail(QuelmarError::other("Context has no details"));
    context->context->namespace_ = namespace_name;
    context_name = *copy.current_context;
    (*entry)->config = std::move(copy);

    // Done while the entries lock is held, so a reload cannot swap the entry between the change in
    // memory and the write.
    const bool held =
        write_source && write_selection_to_watched_source(watcher.get(), path, context_name, namespace_name);
    log::info(log_target, "Updated current namespace");
    (*entry)->namespaces.reset();

    bool relayed = false;
    if (held) {
      auto remembered = co_await state.original_proxy_urls.lock();
      relayed = has_remembered_proxy_urls(*remembered, path);
    }
    // The snapshot needs the in-memory copy in two cases: the source does not hold the selection,
    // or it does but memory points at a relay the file knows nothing of.
    if (!held || relayed) in_memory = (*entry)->config;
  }

  kubeconfig_snapshot::refresh_snapshot(watcher.get(), path, in_memory, log_target,
                                        "Snapshot refresh after namespace change failed (non-fatal)");
  // Reached even when the source write failed; the namespace is in force in memory either way.
  persist_active_namespace(settings_state, path, context_name, namespace_name);
  co_return Result<void>{};
}

bool write_selection_to_watched_source(kubeconfig_watcher::KubeconfigWatcherState* watcher,
                                       const std::string& source_path, const std::string& context_name,
                                       const std::optional<std::string>& namespace_name) {
  using kubeconfig_watcher::WatchedFile;
  // No text is known yet, so the mark is set without any; each path below then replaces or clears
  // it.
  if (watcher != nullptr) kubeconfig_watcher::set_self_write(watcher->self_writes(), WatchedFile::source, std::nullopt);
  auto written = kubeconfig_snapshot::write_selection_to_source(source_path, context_name, namespace_name);
  if (!written) {
    if (watcher != nullptr) watcher->clear_self_write(WatchedFile::source);
    log::warn(log_target, "Could not write the selection to the source kubeconfig (read-only?)");
    if (watcher != nullptr) watcher->notify_source_write_failed();
    return false;
  }
  // A write can succeed without the context being in the file, and the caller must then not rely
  // on the source.
  if (watcher == nullptr) return written->context_found;
  if (written->text) {
    watcher->note_self_write_content(WatchedFile::source, *written->text);
  } else {
    watcher->clear_self_write(WatchedFile::source);
  }
  return written->context_found;
}

namespace proxy {

// Shows the user's own proxy-url while a relay stands in for it; a cluster without a record shows
// its current value, possibly none.
std::optional<std::string> renderer_proxy_url(const RememberedProxyUrls& remembered, const std::string& path,
                                              const std::string& cluster_name,
                                              const std::optional<std::string>& current) {
  if (auto it = remembered.find({path, cluster_name}); it != remembered.end()) return it->second;
  return current;
}

}  // namespace proxy

namespace {

asio::awaitable<Answer> get_cluster_by_context_name(Invocation inv, KubeState& state) {
  auto name = dispatcher::arg<std::string>(inv, "contextName");
  if (!name) co_return Answer::error(name.error());
  const std::string path = co_await copy_active_path(state);
  // Held to the end, because the entry, context and cluster pointers below all point into this
  // map.
  auto entries = co_await state.entries.lock();
  auto entry = require_entry(*entries, path);
  if (!entry) co_return Answer::error(entry.error());
  const auto& config = (*entry)->config;
  const auto* context = config.find_context(*name);
  if (context == nullptr || !context->context) {
    co_return Answer::error(QuelmarError::other("Context '" + *name + "' not found or has no cluster"));
  }
  // A context without a cluster looks up the empty name and normally ends in the not-found error
  // below.
  const std::string cluster_name = context->context->cluster.value_or("");
  const auto* cluster = config.find_cluster(cluster_name);
  if (cluster == nullptr) co_return Answer::error(QuelmarError::other("Cluster '" + cluster_name + "' not found"));
  if (!cluster->cluster) co_return Answer::error(QuelmarError::other("No cluster data for '" + cluster_name + "'"));
  std::optional<std::string> shown;
  {
    auto remembered = co_await state.original_proxy_urls.lock();
    shown = proxy::renderer_proxy_url(*remembered, path, cluster_name, cluster->cluster->proxy_url);
  }
  log::debug(log_target, "Retrieved cluster info for context");
  nlohmann::ordered_json info;
  info["name"] = cluster_name;
  info["server"] = cluster->cluster->server.value_or("");
  // No proxy is an explicit null, so the key is there in both cases.
  info["proxyUrl"] = shown ? nlohmann::ordered_json(*shown) : nlohmann::ordered_json(nullptr);
  co_return Answer::value(info);
}

asio::awaitable<Answer> reload_command(KubeState& state, const kubeconfig_watcher::WatcherSlot& watcher,
                                       DiscoveryHooks& discovery) {
  auto reloaded = co_await reload_config(state, watcher, discovery);
  if (!reloaded) co_return Answer::error(reloaded.error());
  co_return Answer::value(nlohmann::json(*reloaded));
}

asio::awaitable<Answer> set_namespace_command(Invocation inv, KubeState& state, settings::SettingsState& settings_state,
                                              const kubeconfig_watcher::WatcherSlot& watcher) {
  auto name = dispatcher::arg<std::string>(inv, "namespaceName");
  if (!name) co_return Answer::error(name.error());
  // The inner coroutine takes the name by reference; it lives in this frame, which outlasts the
  // wait.
  auto set = co_await set_current_namespace(state, settings_state, watcher, *name);
  if (!set) co_return Answer::error(set.error());
  co_return Answer::null();
}

}  // namespace

// The handlers capture references, so the states must outlive the table. They capture the watcher
// slot and not its content, so a watcher that is set later is found at call time.
std::vector<dispatcher::CommandDesc> selection_commands(KubeState& state, settings::SettingsState& settings_state,
                                                        const kubeconfig_watcher::WatcherSlot& watcher,
                                                        DiscoveryHooks& discovery) {
  using dispatcher::async_command;
  return {
      async_command("kubernetes_wrapper_reload_config",
                    [&state, &watcher, &discovery](Invocation) { return reload_command(state, watcher, discovery); }),
      async_command("kubernetes_wrapper_set_current_namespace",
                    [&state, &settings_state, &watcher](Invocation inv) {
                      return set_namespace_command(std::move(inv), state, settings_state, watcher);
                    }),
      async_command("kubernetes_wrapper_get_cluster_by_context_name",
                    [&state](Invocation inv) { return get_cluster_by_context_name(std::move(inv), state); }),
  };
}

}  // namespace quelmar::kubernetes
