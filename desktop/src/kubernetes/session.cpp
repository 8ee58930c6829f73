/*
 * Starts the kubeconfig session and answers the commands that read it. Initialization chooses a
 * file, loads it into the entry cache, makes it active, applies the saved context and namespace,
 * and then refreshes the snapshot and seeds discovery. The reading commands look up the entry of
 * the active path under the entries lock. Listing namespaces also needs a client and a request,
 * which runs without that lock, so its answer is dropped if the change counter moved meanwhile.
 */
#include "kubernetes/session.hpp"

#include <sys/stat.h>

#include "app/app_dirs.hpp"
#include "app/message_helpers.hpp"
#include "json/nlohmann.hpp"
#include "json/scan.hpp"
#include "kube/client.hpp"
#include "kubernetes/client_factory.hpp"
#include "kubernetes/discovery_hooks.hpp"
#include "kubernetes/exec_credential_trust.hpp"
#include "kubernetes/kubeconfig_snapshot.hpp"
#include "kubernetes/kubeconfig_watcher.hpp"
#include "kubernetes/kubernetes.hpp"
#include "kubernetes/probe.hpp"
#include "kubernetes/session_changes.hpp"
#include "log/log.hpp"
#include "runtime/race.hpp"
#include "settings/settings.hpp"

namespace quelmar::kubernetes {
namespace {

namespace asio = boost::asio;
using dispatcher::Answer;
using dispatcher::Invocation;

// Metadata can be read; a symbolic link is followed, so a dangling one counts as missing.
bool file_exists(const std::string& path) {
  // Any failure of stat gives false, not only absence: a file behind a directory that may not be
  // searched counts as missing too.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A failed load returns before the active path is set, so the previous one stays. After a good
// load the order matters: the path becomes active, the watcher is told, the selection is applied,
// and only then are the snapshot and discovery given the config, so that both see the chosen
// context.
asio::awaitable<Answer> init(KubeState& state, settings::SettingsState& settings_state,
                             const kubeconfig_watcher::WatcherSlot& watcher, DiscoveryHooks& discovery) {
  auto initial = resolve_initial_kubeconfig(settings_state);
  const std::string& path = initial.path;
  if (auto loaded = co_await load_and_cache_entry(state, path, initial.wsl_distro); !loaded) {
    // Decides how the failure is told: a file that exists but cannot be loaded is warned about and
    // remembered for later commands, a missing one is neither.
    const bool exists = file_exists(path);
    auto [error, remember] = startup_load_failure(path, exists, loaded.error().message());
    if (exists) log::warn(log_target, "Could not load the active kubeconfig at startup");
    set_init_failure(std::move(remember));
    co_return Answer::error(error);
  }

  // Clears what an earlier attempt left behind; otherwise later commands would go on naming a
  // failure that is over.
  set_init_failure(std::nullopt);
  {
    auto active = co_await state.active_path.lock();
    *active = path;
  }
  // The slot may be empty, and initialization then goes on without a watcher.
  if (auto* w = watcher.get()) w->notify_active_path_changed(path);

  bool changed = false;
  if (initial.selection) {
    auto entries = co_await state.entries.lock();
    // Looked up again under each new lock, because the entry may have been removed while the lock
    // was free.
    if (auto it = entries->find(path); it != entries->end()) {
      KubeConfigEntry& entry = it->second;
      // Kept to see whether the selection moved the context. If it did, set_current_context is
      // called with the name already in place, for its effect of dropping the client and changing
      // the generation. The name is present then, as apply_saved_selection only ever sets one and
      // never clears it.
      const auto before = entry.config.current_context;
      changed = apply_saved_selection(entry.config, *initial.selection);
      // A client built meanwhile for the file's own context must not stay or land.
      if (entry.config.current_context != before) entry.set_current_context(*entry.config.current_context);
    }
  }

  // Filled only when the selection was written into the cached config, which may then differ from
  // the file at path.
  std::optional<kube::Kubeconfig> in_memory;
  if (changed) {
    auto entries = co_await state.entries.lock();
    if (auto it = entries->find(path); it != entries->end()) in_memory = it->second.config;
  }
  kubeconfig_snapshot::refresh_snapshot(watcher.get(), path, in_memory, log_target,
                                        "Initial snapshot copy failed (non-fatal)");

  // A copy made under the lock, so that seeding can run without it. Only the config and the
  // distribution are carried over, not the client or the namespace list.
  std::optional<KubeConfigEntry> loaded;
  {
    auto entries = co_await state.entries.lock();
    if (auto it = entries->find(path); it != entries->end()) {
      loaded.emplace();
      loaded->config = it->second.config;
      loaded->wsl_distro = it->second.wsl_distro;
    }
  }
  if (loaded) {
    // The task is made in a statement of its own (g++ 12 and temporaries of co_await statements).
    auto seed = discovery.seed_active_context(loaded->config, path, loaded->wsl_distro);
    co_await std::move(seed);
  }

  log::info(log_target, "Kubernetes client initialized");
  co_return Answer::null();
}

// The active entry under the entries lock, handed to `read`; a changed file is read again first.
template <class Read>
asio::awaitable<Answer> with_active_entry(KubeState& state, Read read) {
  // Copied once and used for both the refresh and the lookup, so a change of the active path in
  // between cannot mix two files.
  const std::string path = co_await copy_active_path(state);
  if (auto refreshed = co_await refresh_if_changed(state, path); !refreshed) co_return Answer::error(refreshed.error());
  auto entries = co_await state.entries.lock();
  auto entry = require_entry(*entries, path);
  if (!entry) co_return Answer::error(entry.error());
  // The callback runs with the entries lock held, so it must not take that lock again, and it has
  // to build its answer from copies, since the reference ends with the lock.
  co_return read(**entry);
}

asio::awaitable<Answer> get_context_names(KubeState& state) {
  auto read = [](const KubeConfigEntry& entry) {
    log::debug(log_target, "Fetched context names");
    nlohmann::json names = nlohmann::json::array();
    for (const auto& c : entry.config.contexts) names.push_back(c.name);
    return Answer::value(names);
  };
  co_return co_await with_active_entry(state, std::move(read));
}

asio::awaitable<Answer> get_current_context_name(KubeState& state) {
  auto read = [](const KubeConfigEntry& entry) {
    return Answer::value(entry.config.current_context ? nlohmann::json(*entry.config.current_context)
                                                      : nlohmann::json(nullptr));
  };
  co_return co_await with_active_entry(state, std::move(read));
}

// Gives an error without a current context, but null when that context is not in the file, has no
// details or sets no namespace. No default name is filled in, so the caller can tell an unset
// namespace from a chosen one.
asio::awaitable<Answer> get_current_namespace_name(KubeState& state) {
  auto read = [](const KubeConfigEntry& entry) {
    if (!entry.config.current_context) return Answer::error(QuelmarError::other("No current context"));
    const auto* context = entry.config.find_context(*entry.config.current_context);
    if (context == nullptr || !context->context || !context->context->namespace_) {
      return Answer::value(nlohmann::json(nullptr));
    }
    return Answer::value(nlohmann::json(*context->context->namespace_));
  };
  co_return co_await with_active_entry(state, std::move(read));
}

constexpr std::string_view namespaces_target = "/api/v1/namespaces";
/// The names are all the listing reads: the server sends only each item's metadata, or plain
/// JSON when it does not know the form.
constexpr std::string_view namespaces_accept =
    "application/json;as=PartialObjectMetadataList;v=v1;g=meta.k8s.io,application/json";
constexpr std::string_view plain_json_accept = "application/json";
constexpr unsigned not_acceptable = 406;

/// items[].metadata.name of a list answer, read without building its tree: "" for an item
/// that has no text name, nothing when "items" is not an array or the answer is no object.
class NamespaceNamesReader final : public json::ScanHandler {
 public:
  // One element for each item, in the order of the answer. It starts as empty text and is filled
  // in if a name turns up.
  std::vector<std::string> names;

  bool scalar() override {
    open_item();
    return true;
  }
  // The name is written first; scalar then adds nothing, as the depth is 4 there. A text lying
  // directly in items, at depth 2, adds an empty name instead.
  bool string(std::string_view value) override {
    if (at_name()) names.back() = value;
    return scalar();
  }
  bool start_object() override {
    // Has to come before the push, because open_item judges by the container around the value.
    // With the new frame already on the stack the depth would be 3 and no item would be counted.
    open_item();
    m_stack.push_back({true, Key::other});
    return true;
  }
  bool key(std::string_view key) override {
    // the key of the object at the top, where it matters
    Key k = Key::other;
    // Taking {"items":[{"metadata":{"name":"x"}}]}, items is read at depth 1, metadata at depth 3
    // and name at depth 4, with the array as frame 1. The list's own metadata sits at depth 1 and
    // does not match.
    const std::size_t depth = m_stack.size();
    if (depth == 1 && key == "items") k = Key::items;
    if (depth == 3 && in_items_array(1) && key == "metadata") k = Key::metadata;
    if (depth == 4 && m_stack[2].key == Key::metadata && in_items_array(1) && key == "name") k = Key::name;
    // Overwritten for each key, so a mark ends with its value: when labels follows name, the key
    // falls back to other and no later text is taken for the name.
    m_stack.back().key = k;
    if (k == Key::items) names.clear();  // a repeated key: the last one counts
    return true;
  }
  bool end_object() override {
    // Uncovers the parent frame with its key as it was, so reading goes on at the right place.
    // This relies on the scanner reporting starts and ends in pairs.
    m_stack.pop_back();
    return true;
  }
  bool start_array() override {
    open_item();
    m_stack.push_back({false, Key::other});
    return true;
  }
  bool end_array() override {
    m_stack.pop_back();
    return true;
  }

 private:
  enum class Key { other, items, metadata, name };
  struct Frame {
    bool object;
    Key key;  // objects: the key whose value is being read
  };

  /// Whether frame `i` is the top object's "items" and an array follows it.
  [[nodiscard]] bool in_items_array(std::size_t i) const {
    return m_stack.size() > i && m_stack[0].object && m_stack[0].key == Key::items && !m_stack[i].object;
  }
  // Depth and mark are enough here, because key() sets the name mark only after checking the whole
  // path down from items.
  [[nodiscard]] bool at_name() const { return m_stack.size() == 4 && m_stack[3].key == Key::name; }
  /// A value that starts right inside the items array is one namespace.
  void open_item() {
    // Keeps names in step with the items: an object, an array or a bare value each adds one
    // element, while anything deeper adds none.
    if (m_stack.size() == 2 && in_items_array(1)) names.emplace_back();
  }

  // The containers open at the moment, outermost first; its size is the depth that the checks
  // above count with.
  std::vector<Frame> m_stack;
};

std::optional<std::vector<std::string>> namespace_names_of(const std::string& body) {
  NamespaceNamesReader reader;
  // Only text the scan rejects gives nothing. A valid answer of another shape, such as
  // {"items":null}, gives an empty list.
  if (!json::scan(body, reader)) return std::nullopt;
  return std::move(reader.names);
}

/// The cluster's namespace names, in its order: asked for as metadata only, and once more as
/// plain JSON when the server (or a proxy before it) refuses that form outright.
asio::awaitable<kube::KubeCallResult<std::vector<std::string>>> fetch_namespace_names(
    std::shared_ptr<kube::Client> client) {
  std::string target(namespaces_target);
  std::string accept(namespaces_accept);
  // The target is not moved here, since the second request may still need it.
  auto body = co_await client->get_target_text(target, std::move(accept));
  // Only this status brings a second request. Other HTTP errors and failures to connect go
  // straight back, so an unreachable server is not asked twice.
  if (!body && body.error().kind == kube::ClientError::Kind::http && body.error().http_status == not_acceptable) {
    std::string plain(plain_json_accept);
    body = co_await client->get_target_text(std::move(target), std::move(plain));
  }
  if (!body) co_return tl::unexpected(std::move(body.error()));
  auto names = namespace_names_of(*body);
  if (!names) co_return tl::unexpected(kube::invalid_json_error());
  co_return std::move(*names);
}

asio::awaitable<Result<std::vector<std::string>>> list_namespace_names(KubeState& state) {
  // Read before the path is copied, so a change at any later point, even while the client is being
  // built, shows up in the comparison at the end.
  const std::uint64_t generation = state.change_counter.load();
  log::debug(log_target, "Fetching namespace list");
  const std::string path = co_await copy_active_path(state);
  if (auto ensured = co_await ensure_client_for_entry(state, path); !ensured) co_return fail(ensured.error());

  std::shared_ptr<kube::Client> client;
  {
    auto entries = co_await state.entries.lock();
    auto entry = require_entry(*entries, path);
    if (!entry) co_return fail(entry.error());
    // Sharing the pointer keeps the client alive during the request even if the entry drops it
    // meanwhile.
    client = (*entry)->client;
  }
  if (!client) {
    log::warn(log_target, "Kubernetes cluster is unreachable");
    co_return fail(QuelmarError::other("Kubernetes cluster is unreachable"));
  }

  auto fetch = fetch_namespace_names(std::move(client));
  // One limit covers both requests, so a refused first form leaves less time for the plain one.
  auto raced = co_await runtime::with_timeout(std::move(fetch), namespace_list_limit);
  if (!raced) {
    log::warn(log_target, "Namespace list timed out for current context");
    co_return fail(QuelmarError::kubernetes("Connection timed out after " +
                                            std::to_string(namespace_list_limit.count()) +
                                            "s (proxy or API server unreachable)"));
  }
  if (!*raced) {
    co_return fail(QuelmarError::kubernetes(utils::error_chain_message_with_debug(utils::chain_of(raced->error()))));
  }
  // Compared before the names are stored: if the counter was 4 at the start and is 5 now, the list
  // may belong to the former selection and must neither be cached nor returned.
  if (state.change_counter.load() != generation) co_return fail(QuelmarError::other(std::string(superseded_message)));

  std::vector<std::string> names = std::move(**raced);
  {
    auto entries = co_await state.entries.lock();
    // If the entry has gone, the names are still returned and just not cached.
    if (auto it = entries->find(path); it != entries->end()) it->second.namespaces = names;
  }
  log::debug(log_target, "Fetched namespace list");
  co_return names;
}

asio::awaitable<Answer> get_namespace_names(KubeState& state) {
  auto names = co_await list_namespace_names(state);
  if (!names) co_return Answer::error(names.error());
  co_return Answer::value(nlohmann::json(*names));
}

}  // namespace

InitialKubeconfig resolve_initial_kubeconfig(settings::SettingsState& settings_state) {
  // With several files in KUBECONFIG, the file (and context) kubectl's merge would use.
  auto merged = default_kubeconfig();
  InitialKubeconfig fallback{std::move(merged.path), std::nullopt, std::nullopt};
  // Carries no namespace and no recorded source context, so apply_saved_selection switches to this
  // context whenever the file has it and leaves its namespace alone.
  if (merged.context_name)
    fallback.selection = SavedSelection{std::move(*merged.context_name), std::nullopt, std::nullopt};
  auto current = settings::SettingsManager::get_settings(settings_state);
  if (!current) {
    log::warn(log_target, "Failed to read settings during init - using native default");
    return fallback;
  }
  // Nothing was saved yet, for instance on a first start, so the default file is used.
  if (!current->last_active_context) return fallback;
  auto& last = *current->last_active_context;
  if (last.source.type == settings::KubeconfigSourceRef::Type::wsl) {
    log::warn(log_target, "Failed to resolve saved WSL kubeconfig - using native default");
    return fallback;
  }
  // The saved source context goes along so that apply_saved_selection can tell whether the file's
  // own choice has moved since.
  return InitialKubeconfig{last.source.path, std::nullopt,
                           SavedSelection{std::move(last.context_name), std::move(last.namespace_name),
                                          std::move(last.source_current_context)}};
}

// Changes the config in place. False means it was left untouched, as both early returns come
// before the first write.
bool apply_saved_selection(kube::Kubeconfig& config, const SavedSelection& selection) {
  bool changed = false;
  if (config.current_context != selection.context_name) {
    if (config.find_context(selection.context_name) == nullptr) return false;
    // Compared only when both are known. With the file at a, a saved a lets the switch to b go
    // ahead, while a saved c stops it and the namespace with it.
    if (selection.source_current_context && config.current_context &&
        *config.current_context != *selection.source_current_context) {
      return false;  // the file's own current context moved since the selection was saved
    }
    config.current_context = selection.context_name;
    changed = true;
  }
  // Also reached when the context was already current, so a saved namespace replaces the one in
  // the file. A context without details has no place for it and is skipped.
  if (selection.namespace_name) {
    if (auto* context = config.find_context(selection.context_name); context != nullptr && context->context) {
      context->context->namespace_ = selection.namespace_name;
      changed = true;
    }
  }
  return changed;
}

// Handed to the trust commands as a function, so the directory is not looked up while the commands
// are being registered, and a failure comes back as an error to whoever calls it.
Result<std::filesystem::path> exec_trust_store_path() {
  auto dir = app_dirs::local_data_dir();
  if (!dir) return fail(dir.error());
  return *dir / exec_credential_trust::trust_store_file;
}

// The handlers keep references to the arguments, so the states, the watcher slot and the hooks
// must outlive the returned commands.
std::vector<dispatcher::CommandDesc> commands(KubeState& state, settings::SettingsState& settings_state,
                                              const kubeconfig_watcher::WatcherSlot& watcher,
                                              DiscoveryHooks& discovery) {
  using dispatcher::async_command;
  // Each handler takes the call and answers from the states bound here.
  auto bound = [&state](asio::awaitable<Answer> (*handler)(KubeState&)) {
    // The handler pointer is captured by value because the parameter ends when bound returns; only
    // the state is held by reference.
    return [&state, handler](Invocation) { return handler(state); };
  };
  std::vector<dispatcher::CommandDesc> out = {
      async_command("kubernetes_wrapper_init",
                    [&state, &settings_state, &watcher, &discovery](Invocation) {
                      return init(state, settings_state, watcher, discovery);
                    }),
      async_command("kubernetes_wrapper_get_context_names", bound(get_context_names)),
      async_command("kubernetes_wrapper_get_current_context_name", bound(get_current_context_name)),
      async_command("kubernetes_wrapper_get_current_namespace_name", bound(get_current_namespace_name)),
      async_command("kubernetes_wrapper_get_namespace_names", bound(get_namespace_names)),
      check_connectivity_command(state),
  };
  for (auto& c : exec_credential_trust::commands(state.exec_trust, exec_trust_store_path, discovery)) {
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace quelmar::kubernetes
