#include "kubeconfig/kubeconfig_discovery.hpp"

#include <cstdlib>

#include "app/app_dirs.hpp"
#include "base/utf8.hpp"
#include "app/dispatcher.hpp"
#include "kubeconfig/kubeconfig_watcher.hpp"
#include "kubernetes/kubernetes.hpp"
#include "app/kv_store.hpp"
#include "log/log.hpp"
#include "net/proxy.hpp"
#include "settings/settings.hpp"

namespace quelmar::kubeconfig_discovery {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view auth_variants[] = {"certOrToken", "execBased"};
constexpr std::string_view wsl_modes[] = {"cached", "reprobeExisting", "fullRescan", "localOnly"};

std::optional<std::filesystem::path> cache_path() {
  auto dir = app_dirs::local_data_dir();
  if (!dir) return std::nullopt;
  return *dir / std::string(cache_file_name);
}

bool matches_last_active(const DiscoveredContext& c, const settings::PersistedActiveContext& last) {
  return c.name == last.context_name && c.source == last.source;
}

}  // namespace

// ---------------------------------------------------------------------------------------

ordered_json to_json(const AuthType& v) {
  ordered_json j;
  if (v.kind == AuthType::Kind::cert_or_token) {
    j["type"] = "certOrToken";
  } else {
    j["type"] = "execBased";
    j["command"] = v.command;
  }
  return j;
}

ordered_json to_json(const DiscoveredContext& v) {
  ordered_json j;
  j["name"] = v.name;
  j["clusterName"] = v.cluster_name;
  j["clusterServer"] = v.cluster_server;
  j["source"] = settings::to_json(v.source);
  j["authType"] = to_json(v.auth_type);
  j["clusterProxyUrl"] = v.cluster_proxy_url ? ordered_json(*v.cluster_proxy_url) : ordered_json(nullptr);
  return j;
}

ordered_json to_json(const std::vector<DiscoveredContext>& v) {
  ordered_json j = ordered_json::array();
  for (const auto& c : v) j.push_back(to_json(c));
  return j;
}

ordered_json to_json(const DiscoveryResult& v) {
  ordered_json j;
  j["contexts"] = to_json(v.contexts);
  j["wslProbeStarted"] = v.wsl_probe_started;
  j["servedFromCache"] = v.served_from_cache;
  return j;
}

boost::asio::awaitable<void> KubeconfigDiscoveryState::seed_active_if_unset(DiscoveredContext context) {
  auto guard = co_await active_mutex.lock();
  if (!active) active = std::move(context);
}

// ---------------------------------------------------------------------------------------


std::vector<std::string> native_kubeconfig_file_paths() {
  const char* env = std::getenv("KUBECONFIG");
  if (env == nullptr || *env == '\0') return {kubernetes::get_kubeconfig_path()};
  std::vector<std::string> out;
  std::string_view rest(env);
  for (;;) {
    const auto colon = rest.find(':');
    const auto segment = rest.substr(0, colon);
    if (valid_utf8(segment)) out.emplace_back(segment);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

std::vector<std::string> local_kubeconfig_file_paths(const std::vector<std::string>& custom_paths) {
  std::vector<std::string> out;
  auto add = [&](std::string_view p) {
    const auto t = trim_unicode_whitespace(p);
    if (t.empty()) return;
    for (const auto& have : out) {
      if (have == t) return;
    }
    out.emplace_back(t);
  };
  for (const auto& p : native_kubeconfig_file_paths()) add(p);
  for (const auto& p : custom_paths) add(p);
  return out;
}

Result<ExecPreflightSource> read_source_for_exec_preflight(const KubeconfigSource& source) {
  if (source.type == KubeconfigSource::Type::wsl) {
    return fail(QuelmarError::other("WSL is not available on this platform"));
  }
  auto config = kube::read_kubeconfig_file(source.path);
  if (!config) {
    return fail(QuelmarError::other("Failed to read kubeconfig '" + source.path + "': " + config.error().detail));
  }
  return ExecPreflightSource{std::move(*config), source.path, source.path, std::nullopt};
}

std::vector<DiscoveredContext> extract_contexts(const kube::Kubeconfig& config, const KubeconfigSource& source) {
  std::vector<DiscoveredContext> out;
  for (const auto& named : config.contexts) {
    if (!named.context) continue;
    DiscoveredContext c;
    c.name = named.name;
    c.cluster_name = named.context->cluster.value_or("");
    if (const auto* cluster = config.find_cluster(c.cluster_name); cluster != nullptr && cluster->cluster) {
      c.cluster_server = cluster->cluster->server.value_or("");
      // The records reach the page and a cache file; a password in the URL stays in the
      // kubeconfig, which is all the back end reads it from.
      if (cluster->cluster->proxy_url) c.cluster_proxy_url = net::without_password(*cluster->cluster->proxy_url);
    }
    const auto* first = config.find_context(named.name);
    if (first != nullptr && first->context && first->context->user) {
      const auto* user = config.find_user(*first->context->user);
      if (user != nullptr && user->user && user->user->exec) {
        c.auth_type = AuthType::exec_based(user->user->exec->command.value_or(""));
      }
    }
    c.source = source;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<DiscoveredContext> discover_native_and_custom(const std::vector<std::string>& custom_paths) {
  std::vector<DiscoveredContext> out;
  std::size_t native_loaded = 0;
  for (const auto& entry : native_kubeconfig_file_paths()) {
    const std::string path(trim_unicode_whitespace(entry));
    if (path.empty()) continue;
    auto config = kube::read_kubeconfig_file(path);
    if (!config) {
      log::warn(log_target, "Failed to load native kubeconfig");
      continue;
    }
    log::debug(log_target, "Loaded native kubeconfig");
    ++native_loaded;
    auto contexts = extract_contexts(*config, KubeconfigSource::native(path));
    out.insert(out.end(), std::make_move_iterator(contexts.begin()), std::make_move_iterator(contexts.end()));
  }
  for (const auto& entry : custom_paths) {
    const std::string path(trim_unicode_whitespace(entry));
    if (path.empty()) continue;
    auto config = kube::read_kubeconfig_file(path);
    if (!config) {
      log::warn(log_target, "Failed to load custom kubeconfig");
      continue;
    }
    for (auto& c : extract_contexts(*config, KubeconfigSource::native(path))) {
      bool duplicate = false;
      for (const auto& have : out) {
        if (have.name == c.name && have.source == c.source) {
          duplicate = true;
          break;
        }
      }
      if (!duplicate) out.push_back(std::move(c));
    }
  }
  log::debug(log_target, "Native+custom discovery: {} contexts ({} native files, {} custom paths)", out.size(),
             native_loaded, custom_paths.size());
  return out;
}

std::optional<DiscoveredContext> try_match_active_context(const std::vector<DiscoveredContext>& contexts,
                                                          const std::optional<settings::PersistedActiveContext>& last,
                                                          const std::string& active_path) {
  if (last && !contexts.empty()) {
    for (const auto& c : contexts) {
      if (matches_last_active(c, *last)) return c;
    }
  }
  if (active_path.empty()) return std::nullopt;
  auto config = kube::read_kubeconfig_file(active_path);
  if (!config || !config->current_context) return std::nullopt;
  for (const auto& c : contexts) {
    // a WSL context would be compared with its distribution's kubeconfig path, which no
    // distribution has here
    if (c.source.type == KubeconfigSource::Type::native && c.name == *config->current_context &&
        c.source.path == active_path) {
      return c;
    }
  }
  return std::nullopt;
}

std::optional<DiscoveredContext> synthesize_active_from_kubeconfig(const kube::Kubeconfig& config,
                                                                   const std::string& path,
                                                                   const std::optional<std::string>& wsl_distro) {
  const auto source =
      wsl_distro ? KubeconfigSource::wsl(*wsl_distro, "~/.kube/config") : KubeconfigSource::native(path);
  if (!config.current_context) return std::nullopt;
  for (auto& c : extract_contexts(config, source)) {
    if (c.name == *config.current_context) return std::move(c);
  }
  return std::nullopt;
}

std::vector<DiscoveredContext> load_persisted_contexts() {
  auto path = cache_path();
  if (!path) return {};
  auto store = kv_store::open(*path);
  if (!store) return {};
  auto value = (*store)->get(std::string(cache_key));
  if (!value) return {};
  auto decoded = json::decode<std::vector<DiscoveredContext>>(*value);
  if (!decoded) return {};
  return std::move(*decoded);
}

void save_persisted_contexts(const std::vector<DiscoveredContext>& contexts) {
  auto path = cache_path();
  std::shared_ptr<kv_store::Store> store;
  if (path) {
    if (auto opened = kv_store::open(*path)) store = std::move(*opened);
  }
  if (!store) {
    log::warn(log_target, "Failed to open discovery cache store (non-fatal)");
    return;
  }
  store->set(std::string(cache_key), nlohmann::json(to_json(contexts)));
  if (!store->save()) log::warn(log_target, "Failed to save discovery cache (non-fatal)");
}

// ---------------------------------------------------------------------------------------

namespace {

using dispatcher::Answer;
using dispatcher::Invocation;

std::vector<DiscoveredContext> wsl_contexts_of(const std::vector<DiscoveredContext>& list) {
  std::vector<DiscoveredContext> out;
  for (const auto& c : list) {
    if (c.source.type == KubeconfigSource::Type::wsl) out.push_back(c);
  }
  return out;
}

boost::asio::awaitable<void> match_active_if_unset(KubeconfigDiscoveryState& discovery, kubernetes::KubeState& kube,
                                                   const std::vector<DiscoveredContext>& list,
                                                   const std::optional<settings::PersistedActiveContext>& last) {
  {
    auto guard = co_await discovery.active_mutex.lock();
    if (discovery.active) co_return;
  }
  const std::string active_path = co_await kubernetes::copy_active_path(kube);
  auto match = try_match_active_context(list, last, active_path);
  if (!match) co_return;
  auto guard = co_await discovery.active_mutex.lock();
  if (!discovery.active) discovery.active = std::move(*match);
}

boost::asio::awaitable<Answer> discover_kubeconfigs(Invocation inv, KubeconfigDiscoveryState& d,
                                                    kubernetes::KubeState& kube, settings::SettingsState& settings_state,
                                                    const kubeconfig_watcher::WatcherSlot& watcher_slot) {
  auto mode = dispatcher::arg<WslMode>(inv, "wslMode");
  if (!mode) co_return Answer::error(mode.error());
  auto watcher = watcher_slot.require(inv, "watcher");
  if (!watcher) co_return Answer::error(watcher.error());

  std::vector<std::string> custom_paths;
  std::optional<settings::PersistedActiveContext> last_active;
  if (auto s = settings::SettingsManager::get_settings(settings_state)) {
    custom_paths = std::move(s->custom_kubeconfig_paths);
    last_active = std::move(s->last_active_context);
  }
  watcher->get().set_watched_kubeconfigs(local_kubeconfig_file_paths(custom_paths));

  if (*mode == WslMode::cached) {
    bool empty = false;
    {
      auto guard = co_await d.discovered_mutex.lock();
      empty = d.discovered.empty();
    }
    if (empty) {
      auto cached = load_persisted_contexts();
      if (!cached.empty()) {
        {
          auto guard = co_await d.discovered_mutex.lock();
          d.discovered = cached;
        }
        co_await match_active_if_unset(d, kube, cached, last_active);
        log::debug(log_target, "Discovery served from persisted cache ({} contexts)", cached.size());
        co_return Answer::value(to_json(DiscoveryResult{std::move(cached), false, true}));
      }
    }
  }

  auto list = discover_native_and_custom(custom_paths);
  {
    auto guard = co_await d.discovered_mutex.lock();
    if (*mode != WslMode::full_rescan) {
      auto kept = wsl_contexts_of(d.discovered);
      list.insert(list.end(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
    }
    d.discovered = list;
  }
  co_await match_active_if_unset(d, kube, list, last_active);
  save_persisted_contexts(list);
  co_return Answer::value(to_json(DiscoveryResult{std::move(list), false, false}));
}

boost::asio::awaitable<Answer> discover_kubeconfigs_preview(Invocation inv, KubeconfigDiscoveryState& discovery) {
  auto custom_paths = dispatcher::arg<std::vector<std::string>>(inv, "customPaths");
  if (!custom_paths) co_return Answer::error(custom_paths.error());
  auto list = discover_native_and_custom(*custom_paths);
  {
    auto guard = co_await discovery.discovered_mutex.lock();
    auto kept = wsl_contexts_of(discovery.discovered);
    list.insert(list.end(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  }
  co_return Answer::value(to_json(list));
}

boost::asio::awaitable<Answer> get_active_discovered_context(KubeconfigDiscoveryState& discovery) {
  std::optional<DiscoveredContext> active;
  {
    auto guard = co_await discovery.active_mutex.lock();
    active = discovery.active;
  }
  co_return active ? Answer::value(to_json(*active)) : Answer::null();
}

}  // namespace

std::vector<dispatcher::CommandDesc> commands(KubeconfigDiscoveryState& discovery, kubernetes::KubeState& kube,
                                             settings::SettingsState& settings_state,
                                             const kubeconfig_watcher::WatcherSlot& watcher) {
  using dispatcher::async_command;
  return {
      async_command("discover_kubeconfigs",
                    [&discovery, &kube, &settings_state, &watcher](Invocation inv) {
                      return discover_kubeconfigs(std::move(inv), discovery, kube, settings_state, watcher);
                    }),
      async_command("discover_kubeconfigs_preview",
                    [&discovery](Invocation inv) { return discover_kubeconfigs_preview(std::move(inv), discovery); }),
      async_command("get_active_discovered_context",
                    [&discovery](Invocation) { return get_active_discovered_context(discovery); }),
  };
}

}  // namespace quelmar::kubeconfig_discovery

// ---------------------------------------------------------------------------------------

namespace quelmar::json {

using kubeconfig_discovery::AuthType;
using kubeconfig_discovery::DiscoveredContext;
using kubeconfig_discovery::WslMode;

Decoded<AuthType> Decoder<AuthType>::decode(const Json& v) {
  auto r = RecordReader::open(v, "AuthType");
  if (!r) return tl::unexpected(r.error());
  auto type = r->required<std::string>("type");
  if (!type) return tl::unexpected(type.error());
  if (*type == "certOrToken") return AuthType::cert_or_token();
  if (*type == "execBased") {
    auto command = r->required<std::string>("command");
    if (!command) return tl::unexpected(command.error());
    return AuthType::exec_based(std::move(*command));
  }
  return fail(unknown_variant_message(*type, kubeconfig_discovery::auth_variants));
}

Decoded<DiscoveredContext> Decoder<DiscoveredContext>::decode(const Json& v) {
  auto r = RecordReader::open(v, "DiscoveredContext");
  if (!r) return tl::unexpected(r.error());
  auto name = r->required<std::string>("name");
  if (!name) return tl::unexpected(name.error());
  auto cluster_name = r->required<std::string>("clusterName");
  if (!cluster_name) return tl::unexpected(cluster_name.error());
  auto cluster_server = r->required<std::string>("clusterServer");
  if (!cluster_server) return tl::unexpected(cluster_server.error());
  auto source = r->required<kubeconfig_discovery::KubeconfigSource>("source");
  if (!source) return tl::unexpected(source.error());
  auto auth = r->required<AuthType>("authType");
  if (!auth) return tl::unexpected(auth.error());
  auto proxy = r->optional<std::string>("clusterProxyUrl");
  if (!proxy) return tl::unexpected(proxy.error());
  if (*proxy) **proxy = net::without_password(**proxy);  // a cache written before passwords were left out
  return DiscoveredContext{std::move(*name),   std::move(*cluster_name), std::move(*cluster_server),
                           std::move(*source), std::move(*auth),         std::move(*proxy)};
}

Decoded<WslMode> Decoder<WslMode>::decode(const Json& v) {
  if (!v.is_string()) return fail(invalid_type_message(v, "variant identifier"));
  const auto& text = v.get_ref<const std::string&>();
  const WslMode modes[] = {WslMode::cached, WslMode::reprobe_existing, WslMode::full_rescan, WslMode::local_only};
  for (std::size_t i = 0; i < std::size(modes); ++i) {
    if (text == kubeconfig_discovery::wsl_modes[i]) return modes[i];
  }
  return fail(unknown_variant_message(text, kubeconfig_discovery::wsl_modes));
}

}  // namespace quelmar::json
