/// The Kubernetes session: the managed KubeState (loaded kubeconfigs by path, the active
/// path, the change counter, the proxy-urls the system replaced, the failing probe targets
/// and the exec credential trust set), the small operations every other module reaches the
/// session through, the default kubeconfig path and the selection write into the active
/// source file. The commands, the client factory and the probe have modules of their own. Command
/// tasks and the blocking pool call in; nothing here has a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/error.hpp"
#include "kube/kubeconfig.hpp"
#include "kubernetes/exec_credential_trust.hpp"
#include "runtime/async_guarded.hpp"
#include "runtime/async_mutex.hpp"

namespace quelmar::kube {
class Client;
}
namespace quelmar::settings {
struct KubeconfigSourceRef;
}
namespace quelmar::dispatcher {
template <class T>
class LateState;
}
namespace quelmar::kubeconfig_watcher {
class KubeconfigWatcherState;
using WatcherSlot = dispatcher::LateState<KubeconfigWatcherState>;
}  // namespace quelmar::kubeconfig_watcher

namespace quelmar::kubernetes {

class DiscoveryHooks;

inline constexpr std::string_view log_target = "quelmar_ide_lib::kubernetes";
inline constexpr std::string_view not_initialized_message = "Not initialized. Call kube_init first";
inline constexpr std::string_view init_failure_suffix = ". Fix the file, or pick a context from another kubeconfig.";
inline constexpr std::string_view superseded_message = "__SUPERSEDED__";

/// `KUBECONFIG` taken whole when it is set and valid UTF-8 (the empty text included), else
/// "<home>/.kube/config" ("." for a missing home), invalid UTF-8 replaced. Never fails.
std::string get_kubeconfig_path();

/// What a session loads and watches at start when no saved selection names a file: with a
/// `KUBECONFIG` of two or more files, the file kubectl takes the current context from (the
/// first file that sets one, then the first file that defines that context) and that
/// context; otherwise `get_kubeconfig_path()` and no context. Reads the listed files
/// (blocking); never fails.
struct DefaultKubeconfig {
  std::string path;
  /// The merged current context, when it is not already the chosen file's own.
  std::optional<std::string> context_name;
};
DefaultKubeconfig default_kubeconfig();

/// One version of a file on disk, as far as its metadata tells it.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
/// The stamp of the file the path names (links followed); none when it cannot be read.
std::optional<FileStamp> file_stamp(const std::string& path);

/// One loaded kubeconfig.
struct KubeConfigEntry {
  /// The in-memory copy; may differ from the file (selection, proxy-urls at local relays).
  kube::Kubeconfig config;
  /// Built for the current context the config had when it was built; null when none.
  std::shared_ptr<kube::Client> client;
  /// The last namespace listing delivered for this kubeconfig.
  std::optional<std::vector<std::string>> namespaces;
  std::optional<std::string> wsl_distro;
  /// The file as it was when it was read; a use of the active entry reads the file again
  /// once it changed.
  std::optional<FileStamp> loaded_stamp;
  /// A value no other entry state of this process had: taken anew when the entry is made,
  /// when its current context changes (set_current_context) and when a proxy-url changes
  /// (note_proxy_url_changed). A client build stores its client only when the generation
  /// it started from is still the entry's, so a slow build never lands on a newer selection.
  std::uint64_t generation = next_generation();

  /// Makes `name` the current context in memory, drops the client and the namespace list,
  /// and moves the generation.
  void set_current_context(std::string name);
  /// After a cluster's proxy-url was changed in memory: moves the generation (the caller
  /// rebuilds the client).
  void note_proxy_url_changed() { generation = next_generation(); }

  static std::uint64_t next_generation();
};

using KubeConfigEntries = std::map<std::string, KubeConfigEntry>;
/// (kubeconfig path, cluster name) -> the proxy-url before a local relay replaced it.
using RememberedProxyUrls = std::map<std::pair<std::string, std::string>, std::string>;

namespace proxy {
/// The proxy-url to show for a cluster: the one a local relay replaced, else its current one.
std::optional<std::string> renderer_proxy_url(const RememberedProxyUrls& remembered, const std::string& path,
                                              const std::string& cluster_name,
                                              const std::optional<std::string>& current);
}  // namespace proxy

/// The managed session state. Each field but the counter and the trust set is reached only
/// through its own async mutex (`co_await state.entries.lock()`). Lock order: entries, then
/// remembered proxy-urls; the active path is never held with another of them; the
/// failing-probe set is the probe's alone.
class KubeState {
 public:
  KubeState() = default;
  KubeState(const KubeState&) = delete;
  KubeState& operator=(const KubeState&) = delete;

  /// Every kubeconfig loaded so far, by path; entries are never removed.
  runtime::AsyncGuarded<KubeConfigEntries> entries;

  /// The active kubeconfig's path text; empty until a kubeconfig has been loaded. Taken
  /// alone and released at once.
  runtime::AsyncGuarded<std::string> active_path;

  /// Moved by the namespace switch, context transactions and proxy-url flushes.
  std::atomic<std::uint64_t> change_counter{0};

  runtime::AsyncGuarded<RememberedProxyUrls> original_proxy_urls;

  /// The probe keys of the targets whose last connectivity probe failed.
  runtime::AsyncGuarded<std::set<std::string>> failing_probes;

  exec_credential_trust::ExecCredentialTrustState exec_trust;

  /// The kubeconfig watcher (once started) and discovery's hooks, which a reload of the
  /// changed active file goes through; set once by the builder before any command runs
  /// (none in tests that do not reload).
  const kubeconfig_watcher::WatcherSlot* watcher = nullptr;
  DiscoveryHooks* discovery = nullptr;
  /// Serialises the reloads of a changed active file; taken before every other mutex.
  runtime::AsyncMutex refresh_mutex;
};

/// A copy of the active path, taken under its lock.
boost::asio::awaitable<std::string> copy_active_path(KubeState& state);

/// The entry of `path`, or not_initialized_error().
Result<const KubeConfigEntry*> require_entry(const KubeConfigEntries& entries, const std::string& path);
Result<KubeConfigEntry*> require_entry_mut(KubeConfigEntries& entries, const std::string& path);

/// Logs "Command called before initialization" and answers "Not initialized. Call kube_init
/// first", or the remembered start-up failure followed by ". Fix the file, or pick a
/// context from another kubeconfig.".
QuelmarError not_initialized_error();
/// Replaces the remembered start-up load failure.
void set_init_failure(std::optional<std::string> text);

/// The error to report for a failed initial load, and the text to remember (only when the
/// file exists: then the coded "kubeconfigInvalid" error).
std::pair<QuelmarError, std::optional<std::string>> startup_load_failure(const std::string& path, bool exists,
                                                                         const std::string& message);

/// Reads and parses the file (blocking); the error carries the innermost cause's text.
Result<KubeConfigEntry> load_entry_from_path(const std::string& path, const std::optional<std::string>& wsl_distro);

/// Loads the file without holding a lock, then stores it as the path's entry.
boost::asio::awaitable<Result<void>> load_and_cache_entry(KubeState& state, const std::string& path,
                                                          const std::optional<std::string>& wsl_distro);

/// False only when the loaded entry can serve the switch: loaded, same distribution, the
/// active path, and it has the context.
bool switch_needs_reload(const KubeConfigEntry* loaded, const std::string& target_path, const std::string& active_path,
                         const std::optional<std::string>& wsl_distro, const std::string& context_name);

/// Whether a local relay replaced a proxy-url of the file at `path`.
bool has_remembered_proxy_urls(const RememberedProxyUrls& proxy_urls, const std::string& path);

/// Forgets the remembered proxy-urls of the file at `path` (it was read again), logging it
/// at Debug when there were any.
void drop_remembered_proxy_urls(RememberedProxyUrls& proxy_urls, const std::string& path);

/// Stores a newly loaded entry (dropping the path's remembered proxy-urls), and in every
/// case clears the path's cached namespace list.
void commit_switched_entry(KubeConfigEntries& entries, RememberedProxyUrls& proxy_urls, const std::string& path,
                           std::optional<KubeConfigEntry> entry);

/// The key of the loaded entry a pinned source means.
Result<std::string> entry_path_for_source(const KubeConfigEntries& entries, const std::string& active_path,
                                          const settings::KubeconfigSourceRef& source);

/// Stores `client` (null: none) as the entry's client when the entry is still loaded at
/// `generation`; answers whether it was stored.
bool store_built_client(KubeConfigEntries& entries, const std::string& path, std::uint64_t generation,
                        std::shared_ptr<kube::Client> client);

}  // namespace quelmar::kubernetes
