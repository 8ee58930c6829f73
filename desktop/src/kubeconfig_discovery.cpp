/*
 * Finds the contexts in the user's kubeconfig files and serves them to the page as records. Files
 * come from KUBECONFIG or the default location, then from the custom paths in the settings; each
 * readable one is turned into records that carry their source. The discover command stores the
 * list in shared state and in a cache on disk, and picks an active context if none is set; the
 * preview command computes a list without storing it. The discovered list and the active context
 * have a mutex each, and neither is held while files are read. The JSON written here is read back
 * by the decoders at the end, so both sides must agree on keys and variant names.
 */
#include "kubeconfig_discovery.hpp"

#include <cstdlib>

#include "app_dirs.hpp"
#include "base/utf8.hpp"
#include "dispatcher.hpp"
#include "kubeconfig_watcher.hpp"
#include "kubernetes.hpp"
#include "kv_store.hpp"
#include "log/log.hpp"
#include "net/proxy.hpp"
#include "settings.hpp"

namespace quelmar::kubeconfig_discovery {
namespace {

using nlohmann::ordered_json;

// Serves the error message for an unknown variant; the encoder and the decoder spell the same two
// names out themselves, so a change has to be made in all three places.
constexpr std::string_view auth_variants[] = {"certOrToken", "execBased"};
// The order matters: the decoder pairs each name with the mode at the same index in its own array.
constexpr std::string_view wsl_modes[] = {"cached", "reprobeExisting", "fullRescan", "localOnly"};

// Gives the length in bytes of the whitespace character that `t` starts with, or 0 if it starts
// with something else or is empty. A leading blank gives 1, U+2003 gives 3 and "x" gives 0, so the
// caller can cut off exactly one character.
std::size_t unicode_space_at(std::string_view t) {
  if (t.empty()) return 0;
  // Made unsigned because plain char may be signed, and bytes from 0x80 up would then compare as
  // negative.
  const auto c = static_cast<unsigned char>(t[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  static constexpr std::string_view multi[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\xA8",
                                               "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto m : multi) {
    // A `t` shorter than `m` yields a shorter piece, which simply does not match.
    if (t.substr(0, m.size()) == m) return m.size();
  }
  // U+2000..U+200A
  if (t.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(t[1]) == 0x80 &&
      static_cast<unsigned char>(t[2]) <= 0x8A) {
    // The third byte decides: U+200A ends in 0x8A and counts as whitespace, U+200B ends in 0x8B
    // and does not.
    return 3;
  }
  return 0;
}

// Empty when there is no local data directory; loading then yields no contexts and saving only
// logs a warning.
std::optional<std::filesystem::path> cache_path() {
  auto dir = app_dirs::local_data_dir();
  if (!dir) return std::nullopt;
  return *dir / std::string(cache_file_name);
}

// The source is compared as well, since two files can each define a context of the same name.
bool matches_last_active(const DiscoveredContext& c, const settings::PersistedActiveContext& last) {
  return c.name == last.context_name && c.source == last.source;
}

}  // namespace

// ---------------------------------------------------------------------------------------

ordered_json to_json(const AuthType& v) {
  // A tagged record: `command` is present only for the exec kind, which is also the only kind for
  // which the decoder asks for it.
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
  // A missing proxy is written as an explicit null, so the key is present in each record.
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

// Test and assignment happen under one lock, so of two callers racing to seed, the first wins and
// a context already active is kept.
boost::asio::awaitable<void> KubeconfigDiscoveryState::seed_active_if_unset(DiscoveredContext context) {
  auto guard = co_await active_mutex.lock();
  if (!active) active = std::move(context);
}

// ---------------------------------------------------------------------------------------

std::string_view trim_unicode_whitespace(std::string_view s) {
  while (auto n = unicode_space_at(s)) s.remove_prefix(n);
  // Trims the end one character at a time. UTF-8 is hard to read backwards, so suffixes of 1, 2
  // and 3 bytes are tried, and one counts only if a whitespace character fills it exactly. For "a"
  // followed by U+2003 the first two lengths fail and the third removes 3 bytes, leaving "a". The
  // comparison with `len` is what protects a suffix such as " x", where the blank covers 1 byte of
  // 2.
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      if (unicode_space_at(s.substr(s.size() - len)) == len) {
        s.remove_suffix(len);
        trimmed = true;
        break;
      }
    }
  }
  // Still a view into the caller's text, so it must not outlive that text.
  return s;
}

// An unset and an empty KUBECONFIG both mean the default path. Otherwise the value is split at
// colons and its order kept. The segments are not trimmed here, and callers have to skip blank
// ones: both users in this file do.
std::vector<std::string> native_kubeconfig_file_paths() {
  const char* env = std::getenv("KUBECONFIG");
  if (env == nullptr || *env == '\0') return {kubernetes::get_kubeconfig_path()};
  std::vector<std::string> out;
  std::string_view rest(env);
  for (;;) {
    const auto colon = rest.find(':');
    // Without a further colon this takes the whole remainder, which is then the last segment.
    const auto segment = rest.substr(0, colon);
    // A segment that is not valid UTF-8 is left out, since the paths travel on in JSON text.
    if (valid_utf8(segment)) out.emplace_back(segment);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

// Joins native and custom paths, native first, and keeps the first of equal ones after trimming.
// With KUBECONFIG "/a:/b" and the custom paths " /b" and "/c" the result is "/a", "/b", "/c".
// Equality is that of the text, so two spellings of one file both stay.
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

// Reads the file afresh so that its exec setup can be examined; a WSL source is turned down before
// any file is touched.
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

// Makes one record for each context that has a body. Dangling references do not drop a context: if
// the cluster is not found the server stays empty and the proxy unset, and if the user is not
// found the auth type keeps its default.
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
    // The user is resolved through the first context of that name, whereas the cluster above is
    // taken from the entry itself. If two contexts are called "dev" and the first one's user runs
    // an exec plugin, both records are marked as exec based.
    const auto* first = config.find_context(named.name);
    if (first != nullptr && first->context && first->context->user) {
      const auto* user = config.find_user(*first->context->user);
      if (user != nullptr && user->user && user->user->exec) {
        // An exec section without a command still counts as exec based, with an empty command.
        c.auth_type = AuthType::exec_based(user->user->exec->command.value_or(""));
      }
    }
    c.source = source;
    out.push_back(std::move(c));
  }
  return out;
}

// Reads the files one after another, native before custom. A file that cannot be read costs only
// its own contexts: it is logged without its path and the rest go on.
std::vector<DiscoveredContext> discover_native_and_custom(const std::vector<std::string>& custom_paths) {
  std::vector<DiscoveredContext> out;
  // Counts files that were read, for the closing log line only.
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
      // A custom path may repeat a native file, whose contexts then have the same name and the
      // same source and are already listed. A context of the same name from another path differs
      // in source and is kept.
      bool duplicate = false;
      for (const auto& have : out) {
        if (have.name == c.name && have.source == c.source) {
          duplicate = true;
          break;
        }
      }
      // Moved only after the comparisons, which still need its name and source.
      if (!duplicate) out.push_back(std::move(c));
    }
  }
  log::debug(log_target, "Native+custom discovery: {} contexts ({} native files, {} custom paths)", out.size(),
             native_loaded, custom_paths.size());
  return out;
}

// Tries two ways to find the active context. The one remembered in the settings wins if it is in
// the list; otherwise the current context of the active file is looked for, under both its name
// and that file's path. A context remembered from a file that is no longer listed thus falls
// through to the second way.
std::optional<DiscoveredContext> try_match_active_context(const std::vector<DiscoveredContext>& contexts,
                                                          const std::optional<settings::PersistedActiveContext>& last,
                                                          const std::string& active_path) {
  if (last && !contexts.empty()) {
    for (const auto& c : contexts) {
      if (matches_last_active(c, *last)) return c;
    }
  }
  if (active_path.empty()) return std::nullopt;
  // Read from disk here, so the current context is the one the file names now, not a selection
  // held only in memory. An unreadable file or one without a current context gives no match.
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

// Builds the record for the current context from a config already in hand, without needing a
// discovered list. Nothing is returned when no current context is set or when it names one that is
// not in the config.
std::optional<DiscoveredContext> synthesize_active_from_kubeconfig(const kube::Kubeconfig& config,
                                                                   const std::string& path,
                                                                   const std::optional<std::string>& wsl_distro) {
  // With a distribution given, `path` is ignored and the source carries the fixed path inside that
  // distribution.
  const auto source =
      wsl_distro ? KubeconfigSource::wsl(*wsl_distro, "~/.kube/config") : KubeconfigSource::native(path);
  if (!config.current_context) return std::nullopt;
  for (auto& c : extract_contexts(config, source)) {
    if (c.name == *config.current_context) return std::move(c);
  }
  return std::nullopt;
}

// Each failure on the way, from a missing data directory to a value that does not decode, gives an
// empty list. The caller cannot tell this from an empty cache and reads the files instead.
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

// Replaces the stored list as a whole. Discovery works without the cache, so failures are logged
// and not returned.
void save_persisted_contexts(const std::vector<DiscoveredContext>& contexts) {
  auto path = cache_path();
  std::shared_ptr<kv_store::Store> store;
  if (path) {
    if (auto opened = kv_store::open(*path)) store = std::move(*opened);
  }
  // One check covers both a missing data directory and a store that did not open.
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

// Copies instead of moving, because the list passed in is the shared one and stays in use.
std::vector<DiscoveredContext> wsl_contexts_of(const std::vector<DiscoveredContext>& list) {
  std::vector<DiscoveredContext> out;
  for (const auto& c : list) {
    if (c.source.type == KubeconfigSource::Type::wsl) out.push_back(c);
  }
  return out;
}

// Sets the active context from `list` if there is none yet. The first look saves the work when one
// is set; the lock is then given up, since matching may read a file and fetching the path waits on
// the session.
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
  // Asked again because another command may have set it while the lock was free; that choice
  // stands.
  if (!discovery.active) discovery.active = std::move(*match);
}

// Serves the list from the disk cache or builds it from the files, depending on the mode and on
// what is in memory. All states are fetched first, so a missing one ends the command before
// anything is changed.
boost::asio::awaitable<Answer> discover_kubeconfigs(Invocation inv) {
  auto mode = dispatcher::arg<WslMode>(inv, "wslMode");
  if (!mode) co_return Answer::error(mode.error());
  auto discovery = dispatcher::state<KubeconfigDiscoveryState>(inv, "discoveryState");
  if (!discovery) co_return Answer::error(discovery.error());
  auto kube = dispatcher::state<kubernetes::KubeState>(inv, "kubeState");
  if (!kube) co_return Answer::error(kube.error());
  auto settings_state = dispatcher::state<settings::SettingsState>(inv, "settingsState");
  if (!settings_state) co_return Answer::error(settings_state.error());
  auto watcher = dispatcher::state<kubeconfig_watcher::KubeconfigWatcherState>(inv, "watcher");
  if (!watcher) co_return Answer::error(watcher.error());
  KubeconfigDiscoveryState& d = *discovery;

  std::vector<std::string> custom_paths;
  std::optional<settings::PersistedActiveContext> last_active;
  // If the settings cannot be read, discovery goes on with no custom paths and no remembered
  // context.
  if (auto s = settings::SettingsManager::get_settings(*settings_state)) {
    custom_paths = std::move(s->custom_kubeconfig_paths);
    last_active = std::move(s->last_active_context);
  }
  // Done before the mode is looked at, so the watcher learns the current paths even when the
  // answer comes from the cache.
  watcher->get().set_watched_kubeconfigs(local_kubeconfig_file_paths(custom_paths));

  // The disk cache is consulted only while nothing has been discovered in memory. If the list is
  // already filled, or the cache turns out empty, this mode reads the files like the others.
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
          // Copied, not moved: the matching and the answer below still use the list.
          d.discovered = cached;
        }
        co_await match_active_if_unset(d, *kube, cached, last_active);
        log::debug(log_target, "Discovery served from persisted cache ({} contexts)", cached.size());
        co_return Answer::value(to_json(DiscoveryResult{std::move(cached), false, true}));
      }
    }
  }

  // The files are read before the lock is taken, so other commands can use the old list meanwhile.
  auto list = discover_native_and_custom(custom_paths);
  {
    auto guard = co_await d.discovered_mutex.lock();
    // Reading local files finds no WSL contexts, so those already known are carried over unless a
    // full rescan was asked for. With 2 local contexts found and 3 WSL ones in the old list, a
    // full rescan leaves 2 and the other modes leave 5.
    if (*mode != WslMode::full_rescan) {
      auto kept = wsl_contexts_of(d.discovered);
      list.insert(list.end(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
    }
    // Only now may the old list be overwritten, as the kept contexts were taken from it; both
    // steps share one lock so that no update falls in between.
    d.discovered = list;
  }
  co_await match_active_if_unset(d, *kube, list, last_active);
  // Has to come before the answer, which moves the list away.
  save_persisted_contexts(list);
  co_return Answer::value(to_json(DiscoveryResult{std::move(list), false, false}));
}

// Shows what the given custom paths would yield, before they are saved. The shared list is only
// read, for its WSL contexts; the active context, the watcher and the disk cache are not touched.
boost::asio::awaitable<Answer> discover_kubeconfigs_preview(Invocation inv) {
  auto custom_paths = dispatcher::arg<std::vector<std::string>>(inv, "customPaths");
  if (!custom_paths) co_return Answer::error(custom_paths.error());
  auto discovery = dispatcher::state<KubeconfigDiscoveryState>(inv, "discoveryState");
  if (!discovery) co_return Answer::error(discovery.error());
  auto list = discover_native_and_custom(*custom_paths);
  {
    auto guard = co_await discovery->get().discovered_mutex.lock();
    auto kept = wsl_contexts_of(discovery->get().discovered);
    list.insert(list.end(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  }
  co_return Answer::value(to_json(list));
}

// Copies the active context under its lock and encodes it afterwards. The answer is null when none
// is set.
boost::asio::awaitable<Answer> get_active_discovered_context(Invocation inv) {
  auto discovery = dispatcher::state<KubeconfigDiscoveryState>(inv, "discoveryState");
  if (!discovery) co_return Answer::error(discovery.error());
  std::optional<DiscoveredContext> active;
  {
    auto guard = co_await discovery->get().active_mutex.lock();
    active = discovery->get().active;
  }
  co_return active ? Answer::value(to_json(*active)) : Answer::null();
}

}  // namespace

std::vector<dispatcher::CommandDesc> commands() {
  using dispatcher::async_command;
  return {
      async_command("discover_kubeconfigs", discover_kubeconfigs),
      async_command("discover_kubeconfigs_preview", discover_kubeconfigs_preview),
      async_command("get_active_discovered_context", get_active_discovered_context),
  };
}

}  // namespace quelmar::kubeconfig_discovery

// ---------------------------------------------------------------------------------------

namespace quelmar::json {

using kubeconfig_discovery::AuthType;
using kubeconfig_discovery::DiscoveredContext;
using kubeconfig_discovery::WslMode;

// The tag is read first and decides what else is required: a record of the certificate or token
// kind decodes without a `command`, an exec one without it is an error.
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

// Reads the keys the encoder writes and stops at the first one that is missing or of the wrong
// type, passing on that error.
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
  // Tests whether decoding worked; whether there is a URL at all is the inner optional, tested
  // next.
  if (!proxy) return tl::unexpected(proxy.error());
  if (*proxy) **proxy = net::without_password(**proxy);  // a cache written before passwords were left out
  return DiscoveredContext{std::move(*name),   std::move(*cluster_name), std::move(*cluster_server),
                           std::move(*source), std::move(*auth),         std::move(*proxy)};
}

Decoded<WslMode> Decoder<WslMode>::decode(const Json& v) {
  if (!v.is_string()) return fail(invalid_type_message(v, "variant identifier"));
  const auto& text = v.get_ref<const std::string&>();
  // Runs parallel to `wsl_modes`: "fullRescan" matches at index 2 and gives the mode at index 2
  // here. A new mode has to go into both arrays at the same position.
  const WslMode modes[] = {WslMode::cached, WslMode::reprobe_existing, WslMode::full_rescan, WslMode::local_only};
  for (std::size_t i = 0; i < std::size(modes); ++i) {
    if (text == kubeconfig_discovery::wsl_modes[i]) return modes[i];
  }
  return fail(unknown_variant_message(text, kubeconfig_discovery::wsl_modes));
}

}  // namespace quelmar::json
