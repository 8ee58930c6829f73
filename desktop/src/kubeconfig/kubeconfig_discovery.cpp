/*
 * Turns kubeconfig files into a list of context records, keeps track of which record is active,
 * and answers the page's commands for listing, activating and testing contexts. A discovery
 * gathers paths from KUBECONFIG and the settings, parses them on the blocking pool, merges the
 * scans in list order, stores the list under `discovered_mutex` and saves it to a cache file. An
 * activation looks its target up in that list first and reads the source file when it isn't there.
 * The active record has its own mutex, and code that awaits between reading and writing it checks
 * it again before writing.
 */
#include "kubeconfig/kubeconfig_discovery.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "app/app_dirs.hpp"
#include "app/dispatcher.hpp"
#include "app/kv_store.hpp"
#include "app/message_helpers.hpp"
#include "base/utf8.hpp"
#include "kube/client.hpp"
#include "kube/client_config.hpp"
#include "kubeconfig/context_transaction.hpp"
#include "kubeconfig/session_switch.hpp"
#include "kubernetes/cluster_client.hpp"
#include "kubernetes/dns.hpp"
#include "kubernetes/kubeconfig_snapshot.hpp"
#include "kubernetes/kubeconfig_watcher.hpp"
#include "kubernetes/kubernetes.hpp"
#include "log/log.hpp"
#include "net/proxy.hpp"
#include "runtime/blocking.hpp"
#include "settings/settings.hpp"

namespace quelmar::kubeconfig_discovery {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view auth_variants[] = {"certOrToken", "execBased"};
// The order is tied to the `modes` array in the WslMode decoder, which pairs text and value by
// index; a new mode has to go into the same place in both.
constexpr std::string_view wsl_modes[] = {"cached", "reprobeExisting", "fullRescan", "localOnly"};

// Without a local data directory there is no cache: loading then gives an empty list and saving
// ends in a warning.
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
  // `command` is written for the exec kind alone, and the decoder asks for it in that case alone,
  // so the two have to change together.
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
  // This form goes both to the page and into the cache file, where `Decoder<DiscoveredContext>`
  // reads it back by the same keys. A renamed key here has to be renamed there too.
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
  ordered_json unreadable = ordered_json::array();
  for (const auto& u : v.unreadable_files) {
    ordered_json f;
    f["path"] = u.path;
    f["error"] = u.error;
    unreadable.push_back(std::move(f));
  }
  j["unreadableFiles"] = std::move(unreadable);
  return j;
}

// Test and assignment happen under one lock, so a record that an activation has put there
// meanwhile is kept.
boost::asio::awaitable<void> KubeconfigDiscoveryState::seed_active_if_unset(DiscoveredContext context) {
  auto guard = co_await active_mutex.lock();
  if (!active) active = std::move(context);
}

// ---------------------------------------------------------------------------------------

std::vector<std::string> native_kubeconfig_file_paths() {
  // An unset and an empty KUBECONFIG both mean the default path. Once the variable holds any text,
  // the default file is no longer added.
  const char* env = std::getenv("KUBECONFIG");
  if (env == nullptr || *env == '\0') return {kubernetes::get_kubeconfig_path()};
  std::vector<std::string> out;
  std::string_view rest(env);
  // Empty segments are kept: `a::b` yields `a`, an empty text and `b`, and the callers drop the
  // empty one after trimming. For the last segment `colon` is npos, so `substr` takes the whole
  // rest. A segment that isn't valid UTF-8 is left out.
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
  // Repeats are found by comparing the trimmed text, so two spellings of one file count as two
  // paths. The first mention keeps its place, with native paths ahead of custom ones.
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

// Gives the caller the parsed file together with the path it was read from, which the trust check
// for exec plugins needs. Native sources have no distribution, hence the final nullopt.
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

namespace {

/// The first entry of each name in a kubeconfig list, so that a file of many contexts is not
/// searched once per context.
template <class Named>
std::unordered_map<std::string_view, const Named*> first_by_name(const std::vector<Named>& list) {
  // The keys are views into the names and the values point at the elements, so the index is valid
  // only while `list` lives and isn't changed.
  std::unordered_map<std::string_view, const Named*> out;
  out.reserve(list.size());
  for (const auto& named : list) out.emplace(named.name, &named);  // keeps the first
  return out;
}

template <class Named>
const Named* lookup(const std::unordered_map<std::string_view, const Named*>& index, std::string_view name) {
  const auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

/// One listed file: its trimmed path and whether it came from KUBECONFIG (or the default).
struct ScanEntry {
  std::string path;
  bool native = true;
};

/// A listed file read and its contexts taken; on failure, whether the file exists at all.
struct FileScan {
  kube::KubeResult<std::vector<DiscoveredContext>> contexts;
  bool exists = true;
};

// Native entries come first and custom ones after them, an order `assemble` depends on. Repeated
// paths stay in the list, unlike in `local_kubeconfig_file_paths`; a custom repeat is dropped
// later, context by context.
std::vector<ScanEntry> scan_entries(const std::vector<std::string>& custom_paths) {
  std::vector<ScanEntry> out;
  for (const auto& entry : native_kubeconfig_file_paths()) {
    std::string path(trim_unicode_whitespace(entry));
    if (!path.empty()) out.push_back({std::move(path), true});
  }
  for (const auto& entry : custom_paths) {
    std::string path(trim_unicode_whitespace(entry));
    if (!path.empty()) out.push_back({std::move(path), false});
  }
  return out;
}

FileScan scan_file(const std::string& path) {
  auto config = kube::read_kubeconfig_file(path);
  if (!config) {
    std::error_code ec;
    // The overload with an error code doesn't throw; when the file's state can't be determined it
    // returns false, and the file is then treated like a missing one.
    const bool exists = std::filesystem::exists(path, ec);  // a missing file is no broken one
    return {tl::unexpected(std::move(config.error())), exists};
  }
  return {extract_contexts(*config, KubeconfigSource::native(path)), true};
}

/// A text that two contexts share exactly when they have the same name and equal sources;
/// every part is length-prefixed so that no two different pairs meet.
std::string identity_key(const DiscoveredContext& c) {
  // A native source `/a` with the context `x` gives `n0:2:/a1:x`. The distribution counts for WSL
  // sources alone, so for a native one it enters as an empty part.
  std::string key;
  auto part = [&key](std::string_view text) {
    key += std::to_string(text.size());
    key += ':';
    key += text;
  };
  const bool wsl = c.source.type == KubeconfigSource::Type::wsl;
  key += wsl ? 'w' : 'n';
  part(wsl ? std::string_view(c.source.distro) : std::string_view());
  part(c.source.path);
  part(c.name);
  return key;
}

/// The discovered list from the listed files' scans, in list order: native files' contexts
/// as they are, custom files' contexts unless the list holds the pair already. Logs as the
/// scan goes.
std::vector<DiscoveredContext> assemble(const std::vector<ScanEntry>& entries, std::vector<FileScan> scans,
                                        std::size_t custom_paths_given, std::vector<UnreadableKubeconfig>* unreadable) {
  std::vector<DiscoveredContext> out;
  std::size_t native_loaded = 0;
  std::unordered_set<std::string> held;  // identity keys of `out`, filled at the first custom file
  bool indexed = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    auto& scan = scans[i];
    if (!scan.contexts) {
      if (entry.native) {
        log::warn(log_target, "Failed to load native kubeconfig");
      } else {
        log::warn(log_target, "Failed to load custom kubeconfig");
      }
      // Both a null `unreadable` and a missing file keep the failure out of the report; the
      // warning above is logged regardless.
      if (unreadable != nullptr && scan.exists) {
        // A path can be listed more than once, and it should appear in the report once, with its
        // first error.
        const bool listed = std::any_of(unreadable->begin(), unreadable->end(),
                                        [&](const UnreadableKubeconfig& u) { return u.path == entry.path; });
        if (!listed) unreadable->push_back({entry.path, scan.contexts.error().detail});
      }
      continue;
    }
    auto& contexts = *scan.contexts;
    if (entry.native) {
      log::debug(log_target, "Loaded native kubeconfig");
      ++native_loaded;
      out.insert(out.end(), std::make_move_iterator(contexts.begin()), std::make_move_iterator(contexts.end()));
      continue;
    }
    // Indexing waits for the first custom file, so a run without one builds no keys. This works
    // because native entries precede custom ones: a native file after this point would add
    // contexts to `out` that `held` doesn't know.
    if (!indexed) {
      held.reserve(out.size() + contexts.size());
      for (const auto& have : out) held.insert(identity_key(have));
      indexed = true;
    }
    for (auto& c : contexts) {
      // The key is a text of its own, so `c` can be moved after the insert. Because accepted keys
      // stay in `held`, this also drops repeats within one custom file and between two custom
      // files.
      if (held.insert(identity_key(c)).second) out.push_back(std::move(c));
    }
  }
  log::debug(log_target, "Native+custom discovery: {} contexts ({} native files, {} custom paths)", out.size(),
             native_loaded, custom_paths_given);
  return out;
}

/// At most this many files are parsed at once; the blocking pool keeps threads for others.
constexpr std::size_t max_parallel_scans = 8;

std::size_t parallel_scans() {
  // `hardware_concurrency` may return 0 when the number is unknown, which must not become a limit
  // of 0. So 0 gives 1, 4 gives 4 and 16 gives 8.
  const std::size_t hardware = std::max(1U, std::thread::hardware_concurrency());
  return std::min(max_parallel_scans, hardware);
}

}  // namespace

// Gives one record per list entry that has a context body, in file order, with repeated names
// kept. References are resolved by name to the first cluster or user so named; a dangling one
// leaves the server empty or the kind of credentials at its default instead of dropping the
// context.
std::vector<DiscoveredContext> extract_contexts(const kube::Kubeconfig& config, const KubeconfigSource& source) {
  const auto clusters = first_by_name(config.clusters);
  const auto users = first_by_name(config.users);
  const auto contexts = first_by_name(config.contexts);
  std::vector<DiscoveredContext> out;
  out.reserve(config.contexts.size());
  for (const auto& named : config.contexts) {
    if (!named.context) continue;
    DiscoveredContext c;
    c.name = named.name;
    c.cluster_name = named.context->cluster.value_or("");
    if (const auto* cluster = lookup(clusters, c.cluster_name); cluster != nullptr && cluster->cluster) {
      c.cluster_server = cluster->cluster->server.value_or("");
      // The records reach the page and a cache file; a password in the URL stays in the
      // kubeconfig, which is all the back end reads it from.
      if (cluster->cluster->proxy_url) c.cluster_proxy_url = net::without_password(*cluster->cluster->proxy_url);
    }
    // The user is taken from the first context of this name, also for a later entry that repeats
    // it, whereas the cluster above comes from the entry itself. If the first entry has no body or
    // no user, the kind of credentials stays at its default.
    const auto* first = lookup(contexts, named.name);
    if (first != nullptr && first->context && first->context->user) {
      const auto* user = lookup(users, *first->context->user);
      if (user != nullptr && user->user && user->user->exec) {
        // A plugin entry without a command still counts as exec based, with an empty command text.
        c.auth_type = AuthType::exec_based(user->user->exec->command.value_or(""));
      }
    }
    c.source = source;
    out.push_back(std::move(c));
  }
  return out;
}

// The blocking form, which reads the files one after another on the calling thread. It shares
// `scan_file` and `assemble` with the concurrent form, so both give the same list for the same
// files.
std::vector<DiscoveredContext> discover_native_and_custom(const std::vector<std::string>& custom_paths,
                                                          std::vector<UnreadableKubeconfig>* unreadable) {
  const auto entries = scan_entries(custom_paths);
  std::vector<FileScan> scans;
  scans.reserve(entries.size());
  for (const auto& entry : entries) scans.push_back(scan_file(entry.path));
  return assemble(entries, std::move(scans), custom_paths.size(), unreadable);
}

// `unreadable` is written after the scans have been awaited, so the caller has to keep the vector
// alive until this coroutine ends.
boost::asio::awaitable<std::vector<DiscoveredContext>> discover_native_and_custom_concurrently(
    std::vector<std::string> custom_paths, std::vector<UnreadableKubeconfig>* unreadable) {
  // The entries sit behind a shared pointer that the scan callable holds as well, so a scan still
  // running on the pool can read its path even if this coroutine is destroyed.
  const auto entries = std::make_shared<const std::vector<ScanEntry>>(scan_entries(custom_paths));
  auto scan = [entries](std::size_t i) { return scan_file((*entries)[i].path); };
  // `assemble` pairs `scans[i]` with entry `i`, so the results are needed by index and not in the
  // order in which the files finish.
  auto scans = co_await runtime::blocking_map(entries->size(), std::move(scan), parallel_scans());
  co_return assemble(*entries, std::move(scans), custom_paths.size(), unreadable);
}

std::optional<DiscoveredContext> try_match_active_context(const std::vector<DiscoveredContext>& contexts,
                                                          const std::optional<settings::PersistedActiveContext>& last,
                                                          const std::string& active_path) {
  if (last && !contexts.empty()) {
    // The remembered choice comes first, by name and source. Only when it isn't in the list does
    // the current-context of the active file decide.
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

// Builds the record straight from a parsed file, without a discovered list. The result is empty
// when the file names no current-context or names one that isn't among its contexts. For a WSL
// distribution the source gets the fixed path `~/.kube/config` and `path` is ignored.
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

// Whatever goes wrong, from a missing directory to a value that doesn't decode, ends in an empty
// list. `discover_kubeconfigs` takes that as a cache miss and scans the files.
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

// The whole stored list is replaced, also by an empty one. Failures are logged and not returned,
// since the files can be scanned again without the cache.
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

// The lock isn't held while the active file is read and matched. An activation may set the record
// in that time, so it is tested a second time before the write and the match is dropped if one is
// there.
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

// The active context as its file now describes it: a kubeconfig moved to another server keeps
// the same context active, with the new server, proxy and kind of credentials. Which context is
// active changes only through activation.
boost::asio::awaitable<void> refresh_active_record(KubeconfigDiscoveryState& discovery,
                                                   const std::vector<DiscoveredContext>& list) {
  auto guard = co_await discovery.active_mutex.lock();
  if (!discovery.active) co_return;
  const auto& active = *discovery.active;
  auto same = std::find_if(list.begin(), list.end(), [&active](const DiscoveredContext& c) {
    return c.name == active.name && c.source == active.source;
  });
  // When the context is no longer in the list, the old record stays as it was; a vanished file
  // doesn't clear the selection.
  if (same != list.end()) discovery.active = *same;
}

// Arguments and the watcher are checked before any state changes. After that the answer comes
// either from the cache file, on the first cached request, or from a scan that updates the list,
// the active record and the cache file in turn.
boost::asio::awaitable<Answer> discover_kubeconfigs(Invocation inv, KubeconfigDiscoveryState& d,
                                                    kubernetes::KubeState& kube,
                                                    settings::SettingsState& settings_state,
                                                    const kubeconfig_watcher::WatcherSlot& watcher_slot) {
  auto mode = dispatcher::arg<WslMode>(inv, "wslMode");
  if (!mode) co_return Answer::error(mode.error());
  auto watcher = watcher_slot.require(inv, "watcher");
  if (!watcher) co_return Answer::error(watcher.error());

  std::vector<std::string> custom_paths;
  std::optional<settings::PersistedActiveContext> last_active;
  // If the settings can't be read, discovery goes on with the native files alone and with no
  // remembered context.
  if (auto s = settings::SettingsManager::get_settings(settings_state)) {
    custom_paths = std::move(s->custom_kubeconfig_paths);
    last_active = std::move(s->last_active_context);
  }
  // Done ahead of the early return below, so the files are watched even when the answer is served
  // from the cache.
  watcher->get().set_watched_kubeconfigs(local_kubeconfig_file_paths(custom_paths));

  // The cache file is consulted just while the list in memory is empty, typically at the first
  // request. With a list in memory, or with an empty cache, even the cached mode goes on to scan
  // the files.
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
        // Runs after the lock on the list is released; it works on the local copy and takes the
        // other mutex itself.
        co_await match_active_if_unset(d, kube, cached, last_active);
        log::debug(log_target, "Discovery served from persisted cache ({} contexts)", cached.size());
        co_return Answer::value(to_json(DiscoveryResult{std::move(cached), false, true, {}}));
      }
    }
  }

  std::vector<UnreadableKubeconfig> unreadable;
  auto list = co_await discover_native_and_custom_concurrently(custom_paths, &unreadable);
  {
    // Taking over the WSL contexts and storing the new list happen under one lock, so a change by
    // another command can't fall between them and be lost.
    auto guard = co_await d.discovered_mutex.lock();
    // The scan covers listed files alone, so WSL contexts known from before would vanish if they
    // weren't carried over. A full rescan drops them on purpose of its mode; the three others keep
    // them.
    if (*mode != WslMode::full_rescan) {
      auto kept = wsl_contexts_of(d.discovered);
      list.insert(list.end(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
    }
    d.discovered = list;
  }
  // The two calls complement each other: the first updates a record that is already set, the
  // second fills in one that isn't.
  co_await refresh_active_record(d, list);
  co_await match_active_if_unset(d, kube, list, last_active);
  save_persisted_contexts(list);
  co_return Answer::value(to_json(DiscoveryResult{std::move(list), false, false, std::move(unreadable)}));
}

// Shows what a set of custom paths would give without applying it: the stored list, the active
// record, the watched files and the cache file all stay as they are. Unreadable files aren't
// reported, hence the null pointer.
boost::asio::awaitable<Answer> discover_kubeconfigs_preview(Invocation inv, KubeconfigDiscoveryState& discovery) {
  auto custom_paths = dispatcher::arg<std::vector<std::string>>(inv, "customPaths");
  if (!custom_paths) co_return Answer::error(custom_paths.error());
  auto list = co_await discover_native_and_custom_concurrently(std::move(*custom_paths), nullptr);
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

// The handlers capture references, so the states and the watcher slot have to outlive the
// registered commands.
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
  std::string type;
  if (auto read = r->read(Field{"type", type}); !read) return tl::unexpected(read.error());
  AuthType out;
  if (type == "certOrToken") return out;
  if (type == "execBased") {
    out.kind = AuthType::Kind::exec_based;
    // A missing or wrongly typed `command` refuses the record, as the kind alone wouldn't be a
    // complete exec entry.
    if (auto read = r->read(Field{"command", out.command}); !read) return tl::unexpected(read.error());
    return out;
  }
  return fail(unknown_variant_message(type, kubeconfig_discovery::auth_variants));
}

Decoded<DiscoveredContext> Decoder<DiscoveredContext>::decode(const Json& v) {
  auto r = RecordReader::open(v, "DiscoveredContext");
  if (!r) return tl::unexpected(r.error());
  DiscoveredContext out;
  auto read = r->read(Field{"name", out.name}, Field{"clusterName", out.cluster_name},
                      Field{"clusterServer", out.cluster_server}, Field{"source", out.source},
                      Field{"authType", out.auth_type}, Field{"clusterProxyUrl", out.cluster_proxy_url});
  if (!read) return tl::unexpected(read.error());
  // a cache written before passwords were left out
  if (out.cluster_proxy_url) out.cluster_proxy_url = net::without_password(*out.cluster_proxy_url);
  return out;
}

Decoded<WslMode> Decoder<WslMode>::decode(const Json& v) {
  if (!v.is_string()) return fail(invalid_type_message(v, "variant identifier"));
  const auto& text = v.get_ref<const std::string&>();
  const WslMode modes[] = {WslMode::cached, WslMode::reprobe_existing, WslMode::full_rescan, WslMode::local_only};
  // Text `i` of `wsl_modes` stands for value `i` of `modes`. Matching is exact, so `Cached` is
  // refused and the error is built from the list of accepted names.
  for (std::size_t i = 0; i < std::size(modes); ++i) {
    if (text == kubeconfig_discovery::wsl_modes[i]) return modes[i];
  }
  return fail(unknown_variant_message(text, kubeconfig_discovery::wsl_modes));
}

}  // namespace quelmar::json

// ---------------------------------------------------------------------------------------
// Context activation and the connection test

namespace quelmar::kubeconfig_discovery {
namespace {

namespace asio = boost::asio;
using dispatcher::Answer;
using dispatcher::Invocation;

constexpr std::string_view wsl_unavailable = "WSL is not available on this platform";
constexpr auto version_request_limit = std::chrono::seconds{10};
// Far above `version_request_limit`, so in the connection test the ten-second limit ends a silent
// request before the client's own read timeout does.
constexpr auto test_client_read_timeout = std::chrono::seconds{295};

// The first discovered context of that name and source, copied.
asio::awaitable<std::optional<DiscoveredContext>> find_discovered(KubeconfigDiscoveryState& discovery,
                                                                  const KubeconfigSource& source,
                                                                  const std::string& name) {
  auto guard = co_await discovery.discovered_mutex.lock();
  for (const auto& c : discovery.discovered) {
    if (c.name == name && c.source == source) co_return c;
  }
  co_return std::nullopt;
}

// resolve_context_from_source on the blocking pool; a failure of the pool job is reported apart.
asio::awaitable<Result<DiscoveredContext>> resolve_on_blocking_pool(KubeconfigSource source, std::string name) {
  auto lookup = [source = std::move(source), name = std::move(name)] {
    return resolve_context_from_source(source, name);
  };
  try {
    co_return co_await runtime::blocking(std::move(lookup));
  } catch (const boost::system::system_error& e) {
    // An aborted operation means this coroutine is being cancelled, for instance after losing a
    // race. It is passed on as it is; turned into a lookup error it would look like a failed read
    // of the source.
    if (e.code() == asio::error::operation_aborted) throw;
    co_return fail(QuelmarError::kubeconfig(std::string("Context source lookup task failed: ") + e.what()));
  } catch (const std::exception& e) {
    co_return fail(QuelmarError::kubeconfig(std::string("Context source lookup task failed: ") + e.what()));
  }
}

// The source file's own current-context; none when it cannot be read or names none.
std::optional<std::string> source_current_context(const KubeconfigSource& source) {
  if (source.type != KubeconfigSource::Type::native) return std::nullopt;
  auto config = kube::read_kubeconfig_file(source.path);
  if (!config) return std::nullopt;
  return config->current_context;
}

// Bundles what an activation works on. The members are references, so the objects behind them have
// to live as long as the command that holds the bundle.
struct Activation {
  KubeconfigDiscoveryState& discovery;
  kubernetes::KubeState& kube;
  settings::SettingsState& settings_state;
  const kubeconfig_watcher::WatcherSlot& watcher;
  context_transaction::ContextTransactionState& transactions;
  ContextProxyPlans& proxy_plans;
};

// Switches the session to a context in a fixed order: find the record, switch the active file,
// select the context, apply the proxy plan, then commit the record and the settings. A failure or
// a newer id ends it between steps, and what was switched before that point is not turned back
// here.
asio::awaitable<Result<nlohmann::ordered_json>> activate(Activation& a, const KubeconfigSource& source,
                                                         const std::string& name, std::uint64_t id,
                                                         const nlohmann::json& plan) {
  auto& tx = a.transactions;
  auto operation = co_await tx.operation_guard();
  // Another operation may have held the guard for a while, and a newer begin may have arrived
  // during the wait.
  if (auto current = tx.ensure_current(id); !current) co_return fail(current.error());

  auto found = co_await find_discovered(a.discovery, source, name);
  if (!found) {
    // A context that discovery hasn't seen is read from its source. That can be slow, so it races
    // against the end of the transaction.
    auto lookup = resolve_on_blocking_pool(source, name);
    auto raced = co_await tx.race(id, std::move(lookup));
    // Two layers: an empty outer result means that the transaction ended first, while an inner
    // error is the lookup's own.
    if (!raced) co_return fail(context_transaction::superseded_error());
    if (!*raced) co_return fail(raced->error());
    found = std::move(**raced);
  }
  const DiscoveredContext context = std::move(*found);
  if (auto current = tx.ensure_current(id); !current) co_return fail(current.error());

  // A WSL record can be found in the list, since cached and carried-over ones are kept there, so
  // the type is checked before the session is touched.
  if (context.source.type == KubeconfigSource::Type::wsl)
    co_return fail(QuelmarError::other(std::string(wsl_unavailable)));
  const std::string path = context.source.path;
  const std::optional<std::string> no_distro;

  if (auto switched = co_await kubernetes::switch_active_config_core(a.kube, a.watcher, path, no_distro, name, tx, id);
      !switched) {
    co_return fail(switched.error());
  }

  // With unreadable settings the flag stays false and the user's file isn't written.
  bool write_source = false;
  if (auto s = settings::SettingsManager::get_settings(a.settings_state)) write_source = s->modify_kubeconfig_files;

  auto held = co_await kubernetes::set_current_context_core(a.kube, a.watcher, name, no_distro, tx, id, write_source);
  if (!held) co_return fail(held.error());

  // This can still fail after the switch. The session then stays on the new file, while the active
  // record and the settings keep their old values.
  auto report = co_await a.proxy_plans.apply_plan(plan, name, id);
  if (!report) co_return fail(report.error());

  // From here to the return no begin or cancel can land, so what follows belongs to this id as a
  // whole. A transaction that ended during the plan step is refused here, before the record or the
  // settings are written.
  auto commit = co_await tx.commit_guard(id);
  if (!commit) co_return fail(commit.error());
  {
    auto guard = co_await a.discovery.active_mutex.lock();
    a.discovery.active = context;
  }
  log::info(log_target, "Set active discovered context");
  persist_last_active_context(a.settings_state, context);

  bool relayed = false;
  {
    auto remembered = co_await a.kube.original_proxy_urls.lock();
    relayed = kubernetes::has_remembered_proxy_urls(*remembered, path);
  }
  // The file holds the selection only when it was written there, and a relay's proxy-url only in memory.
  std::optional<kube::Kubeconfig> in_memory;
  // If the path has no entry in memory, `in_memory` stays empty and the refresh gets the path
  // alone.
  if (!*held || relayed) {
    auto entries = co_await a.kube.entries.lock();
    if (auto it = entries->find(path); it != entries->end()) in_memory = it->second.config;
  }
  // A failed refresh is logged with this text and doesn't fail the activation, which is committed
  // by now.
  kubeconfig_snapshot::refresh_snapshot(a.watcher.get(), path, in_memory, log_target,
                                        "Snapshot refresh after context activation failed (non-fatal)");

  nlohmann::ordered_json result;
  result["kubeconfigPath"] = path;
  result["proxySetup"] = std::move(*report);
  co_return result;
}

// The arguments are decoded in order and the first bad one gives the answer. Nothing has been
// locked or changed by then.
asio::awaitable<Answer> set_active_discovered_context(Invocation inv, Activation& a) {
  auto source = dispatcher::arg<KubeconfigSource>(inv, "source");
  if (!source) co_return Answer::error(source.error());
  auto name = dispatcher::arg<std::string>(inv, "contextName");
  if (!name) co_return Answer::error(name.error());
  auto id = dispatcher::arg<std::uint64_t>(inv, "transactionId");
  if (!id) co_return Answer::error(id.error());
  auto plan = dispatcher::arg<nlohmann::json>(inv, "proxyPlan");
  if (!plan) co_return Answer::error(plan.error());
  // The plan is tested before the activation starts, because it is applied after the switch; a
  // malformed plan found that late would leave the session moved.
  if (auto bad = a.proxy_plans.plan_decode_error(*plan)) {
    co_return Answer::error(QuelmarError::other(dispatcher::invalid_args_message("proxyPlan", inv.command, *bad)));
  }
  auto activated = co_await activate(a, *source, *name, *id, *plan);
  if (!activated) co_return Answer::error(activated.error());
  co_return Answer::value(*activated);
}

asio::awaitable<Answer> test_connection_command(Invocation inv, kubernetes::KubeState& kube) {
  auto source = dispatcher::arg<KubeconfigSource>(inv, "source");
  if (!source) co_return Answer::error(source.error());
  auto name = dispatcher::arg<std::string>(inv, "contextName");
  if (!name) co_return Answer::error(name.error());
  auto version = co_await test_kubeconfig_connection(kube, *source, *name);
  if (!version) co_return Answer::error(version.error());
  co_return Answer::value(nlohmann::json(*version));
}

// The answer's text field, or "" when it is missing or not a text.
std::string text_field(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Reads the source file anew and doesn't consult the discovered list. For a name that occurs twice
// the first record wins, as it does in `find_discovered`.
Result<DiscoveredContext> resolve_context_from_source(const KubeconfigSource& source, const std::string& name) {
  if (source.type == KubeconfigSource::Type::wsl) return fail(QuelmarError::other(std::string(wsl_unavailable)));
  auto config = kube::read_kubeconfig_file(source.path);
  if (!config) {
    return fail(QuelmarError::other("Failed to read kubeconfig at '" + source.path + "': " + config.error().detail));
  }
  for (auto& c : extract_contexts(*config, source)) {
    if (c.name == name) return std::move(c);
  }
  return fail(QuelmarError::other("Context '" + name + "' not found in kubeconfig at its source"));
}

// Stores the choice that `try_match_active_context` looks for first. Failures are logged and not
// returned, so a caller can't tell that the choice was not saved.
void persist_last_active_context(settings::SettingsState& settings_state, const DiscoveredContext& context) {
  // Read before the update starts, so that the file access doesn't happen inside the settings
  // callback.
  const auto on_disk = source_current_context(context.source);
  bool read = false;
  auto updated = settings::SettingsManager::update_settings(settings_state, [&](settings::AppSettings& s) {
    // The callback runs once the settings have been read, so this flag tells a failed save from a
    // failed read in the warnings below.
    read = true;
    s.last_active_context = settings::PersistedActiveContext{context.source, context.name, std::nullopt, on_disk};
    return true;
  });
  if (updated) return;
  if (read) {
    log::warn(log_target, "Failed to persist last active context (non-fatal)");
  } else {
    log::warn(log_target, "Failed to read settings while persisting active context (non-fatal)");
  }
}

// Moves the active record along when a terminal selects another context of the same source. It
// takes no transaction id, so it protects itself by comparing the record with the one it started
// from.
asio::awaitable<void> follow_terminal_context(KubeconfigDiscoveryState& discovery,
                                              settings::SettingsState& settings_state, std::string context_name) {
  std::optional<DiscoveredContext> seen;
  {
    auto guard = co_await discovery.active_mutex.lock();
    seen = discovery.active;
  }
  // Without an active record there is no source to search, and with the same name there is nothing
  // to follow.
  if (!seen || seen->name == context_name) co_return;

  auto found = co_await find_discovered(discovery, seen->source, context_name);
  if (!found) {
    auto lookup = resolve_on_blocking_pool(seen->source, context_name);
    auto resolved = co_await std::move(lookup);
    if (!resolved) {
      log::warn(log_target, "Could not follow the terminal's context switch");
      co_return;
    }
    found = std::move(*resolved);
  }
  {
    auto guard = co_await discovery.active_mutex.lock();
    // Another switch landed meanwhile: it decides.
    if (!discovery.active || discovery.active->name != seen->name || !(discovery.active->source == seen->source)) {
      co_return;
    }
    discovery.active = *found;
  }
  log::info(log_target, "Active discovered context followed a terminal switch");
  persist_last_active_context(settings_state, *found);
}

// Asks the API server for its version through a client built just for this call, so the session's
// active configuration isn't switched. The result is the version text or the reason for the
// failure.
asio::awaitable<Result<std::string>> test_kubeconfig_connection(kubernetes::KubeState& kube,
                                                                const KubeconfigSource& source,
                                                                const std::string& context_name) {
  auto read = read_source_for_exec_preflight(source);
  if (!read) co_return fail(read.error());
  // Has to stay ahead of building the configuration and the client: a context whose exec plugin
  // isn't trusted is turned down before a request goes out.
  if (auto trusted = kube.exec_trust.require_trusted(read->config, context_name, read->resolved_path, read->wsl_distro);
      !trusted) {
    co_return fail(trusted.error());
  }
  kube::ClientConfigOptions options;
  options.context = context_name;
  auto config = kube::client_config(read->config, options);
  if (!config) co_return fail(QuelmarError::other("Failed to build config: " + config.error().detail));
  config->read_timeout = test_client_read_timeout;

  // The log gets the proxy's endpoint as prepared for logging and not the whole URL, which may
  // carry a password.
  if (config->proxy) {
    log::debug(log_target, "test_kubeconfig_connection: probing context '{}' via proxy {}", context_name,
               utils::proxy_uri_endpoint_for_log(config->proxy->url.expose()));
  } else {
    log::debug(log_target, "test_kubeconfig_connection: probing context '{}' WITHOUT a proxy (direct)", context_name);
    // The fallback resolves the API server's host itself, which a proxy would do otherwise.
    if (auto resolved = co_await kubernetes::dns::resolve_cluster_hostname(*config); !resolved) {
      co_return fail(resolved.error());
    }
  }

  auto executor = co_await asio::this_coro::executor;
  auto client = cluster_client::client_from_config(executor, std::move(*config));
  if (!client) co_return fail(QuelmarError::other("Failed to create client: " + client.error().text));

  auto request = (*client)->get_path("/version");
  auto answered = co_await runtime::with_timeout(std::move(request), version_request_limit);
  // An empty outer result means the limit ran out; a request that finished with an error is
  // handled separately below, with its chain of causes.
  if (!answered) {
    co_return fail(QuelmarError::other("Connection timed out after " + std::to_string(version_request_limit.count()) +
                                       "s (proxy or API server unreachable)"));
  }
  if (!*answered) {
    co_return fail(QuelmarError::other("Connection failed: " +
                                       utils::error_chain_message_with_debug(utils::chain_of(answered->error()))));
  }
  // `1` and `32+` become `v1.32+`. A missing or non-text field counts as empty, so an answer
  // without both still gives `v.` and not an error.
  co_return "v" + text_field(**answered, "major") + "." + text_field(**answered, "minor");
}

std::vector<dispatcher::CommandDesc> activation_commands(KubeconfigDiscoveryState& discovery,
                                                         kubernetes::KubeState& kube,
                                                         settings::SettingsState& settings_state,
                                                         const kubeconfig_watcher::WatcherSlot& watcher,
                                                         context_transaction::ContextTransactionState& transactions,
                                                         ContextProxyPlans& proxy_plans) {
  using dispatcher::async_command;
  // `set_active_discovered_context` receives a plain reference to the bundle; the shared pointer
  // captured by the handler keeps the bundle alive for as long as the handler exists.
  auto activation =
      std::make_shared<Activation>(Activation{discovery, kube, settings_state, watcher, transactions, proxy_plans});
  return {
      async_command(
          "set_active_discovered_context",
          [activation](Invocation inv) { return set_active_discovered_context(std::move(inv), *activation); }),
      async_command("test_kubeconfig_connection",
                    [&kube](Invocation inv) { return test_connection_command(std::move(inv), kube); }),
  };
}

}  // namespace quelmar::kubeconfig_discovery
