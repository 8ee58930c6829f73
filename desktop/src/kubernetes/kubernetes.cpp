/*
 * Finds the kubeconfig a session should use, loads such files into entries kept by path, and keeps
 * those entries consistent while contexts, files and clients change. Plain functions work on maps
 * the caller passes in, so the caller holds the matching mutexes; the coroutines take the locks
 * themselves. Each entry carries a generation number, and a client built from it is accepted only
 * while that number is unchanged. The generation counter and the remembered start-up failure are
 * process-wide; a failed entry lookup reports the latter.
 */
#include "kubernetes/kubernetes.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/utf8.hpp"
#include "log/log.hpp"
#include "settings/settings.hpp"

namespace quelmar::kubernetes {
namespace {

// An empty HOME counts as unset. The password entry's directory is copied into the result, because
// getpwuid keeps ownership of that memory and may overwrite it.
std::string home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return ".";
}

}  // namespace

std::string get_kubeconfig_path() {
  if (const char* env = std::getenv("KUBECONFIG"); env != nullptr && valid_utf8(env)) return env;
  return quelmar::lossy_utf8((std::filesystem::path(home_dir()) / ".kube" / "config").string());
}

DefaultKubeconfig default_kubeconfig() {
  std::vector<std::string> files;
  if (const char* env = std::getenv("KUBECONFIG"); env != nullptr) {
    std::string_view rest(env);
    for (;;) {
      const auto colon = rest.find(':');
      // Without a further colon the length is npos, so the rest of the text becomes the last
      // segment before the loop ends. "/a::/b" yields "/a", an empty segment that is skipped, and
      // "/b".
      const std::string_view segment = rest.substr(0, colon);
      if (!segment.empty() && valid_utf8(segment)) files.emplace_back(segment);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (files.size() < 2) return {get_kubeconfig_path(), std::nullopt};

  // Files that fail to load drop out here; the others keep their listed order, which decides every
  // "first" below.
  std::vector<std::pair<std::string, kube::Kubeconfig>> read;
  for (const auto& f : files) {
    if (auto config = kube::read_kubeconfig_file(f)) read.emplace_back(f, std::move(*config));
  }
  // Both point into `read`, so the vector must not grow from here on.
  const kube::Kubeconfig* setter = nullptr;
  const std::string* setter_path = nullptr;
  for (const auto& [path, config] : read) {
    if (config.current_context && !config.current_context->empty()) {
      setter = &config;
      setter_path = &path;
      break;
    }
  }
  // No file sets a context: the first loadable file wins, or the first listed one when none loads,
  // so the caller still has a path.
  if (setter == nullptr) return {read.empty() ? files.front() : read.front().first, std::nullopt};
  const std::string& context = *setter->current_context;
  // If the first file sets "dev" without defining it, and the second defines "dev" but has "prod"
  // as its own current context, the answer is the second file with "dev". Were "dev" its own
  // current context, no name would be returned.
  for (const auto& [path, config] : read) {
    if (config.find_context(context) == nullptr) continue;
    if (config.current_context == context) return {path, std::nullopt};
    return {path, context};
  }
  return {*setter_path, std::nullopt};
}

// The inode tells a file renamed over the path from the old one, and the change time exposes a
// rewrite that kept the size and restored the modification time.
std::optional<FileStamp> file_stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  constexpr std::int64_t ns = 1'000'000'000;
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size), st.st_mtim.tv_sec * ns + st.st_mtim.tv_nsec,
                   st.st_ctim.tv_sec * ns + st.st_ctim.tv_nsec};
}

boost::asio::awaitable<std::string> copy_active_path(KubeState& state) {
  auto active = co_await state.active_path.lock();
  co_return *active;
}

namespace {

// The remembered start-up load failure.
std::mutex g_init_failure_lock;
std::optional<std::string> g_init_failure;

std::atomic<std::uint64_t> g_generations{0};

}  // namespace

std::uint64_t KubeConfigEntry::next_generation() {
  // fetch_add returns the old value, so the first generation is 1 and concurrent callers get
  // different numbers.
  return g_generations.fetch_add(1) + 1;
}

// The client and namespace list belong to the previous context. The new generation also makes
// store_built_client() refuse a build that started before the switch.
void KubeConfigEntry::set_current_context(std::string name) {
  config.current_context = std::move(name);
  client.reset();
  namespaces.reset();
  generation = next_generation();
}

// The pointer leads into the map, so use it only while the entries lock is held: a reload
// overwrites the entry in place.
Result<const KubeConfigEntry*> require_entry(const KubeConfigEntries& entries, const std::string& path) {
  auto it = entries.find(path);
  if (it == entries.end()) return fail(not_initialized_error());
  return &it->second;
}

Result<KubeConfigEntry*> require_entry_mut(KubeConfigEntries& entries, const std::string& path) {
  auto it = entries.find(path);
  if (it == entries.end()) return fail(not_initialized_error());
  return &it->second;
}

QuelmarError not_initialized_error() {
  log::warn(log_target, "Command called before initialization");
  std::optional<std::string> remembered;
  {
    // Copied out so that the lock is not held while the error is built.
    std::lock_guard g(g_init_failure_lock);
    remembered = g_init_failure;
  }
  if (!remembered) return QuelmarError::kubernetes(std::string(not_initialized_message));
  return QuelmarError::kubernetes(*remembered + std::string(init_failure_suffix));
}

void set_init_failure(std::optional<std::string> text) {
  std::lock_guard g(g_init_failure_lock);
  g_init_failure = std::move(text);
}

// Stores nothing itself: the second value is meant for set_init_failure(). For a missing file it
// is empty.
std::pair<QuelmarError, std::optional<std::string>> startup_load_failure(const std::string& path, bool exists,
                                                                         const std::string& message) {
  if (!exists) return {QuelmarError::kubeconfig(message), std::nullopt};
  std::string text = "Could not load kubeconfig '" + quote_outside_text(path) + "': " + message;
  return {QuelmarError::coded(ErrorCode::kubeconfig_invalid, text), text};
}

Result<KubeConfigEntry> load_entry_from_path(const std::string& path, const std::optional<std::string>& wsl_distro) {
  // Taken before the read: a change in between makes the next use read the file again.
  auto stamp = file_stamp(path);
  auto config = kube::read_kubeconfig_file(path);
  if (!config) return fail(QuelmarError::kubeconfig(config.error().detail));
  KubeConfigEntry entry;
  entry.loaded_stamp = stamp;
  entry.config = std::move(*config);
  entry.wsl_distro = wsl_distro;
  return entry;
}

boost::asio::awaitable<Result<void>> load_and_cache_entry(KubeState& state, const std::string& path,
                                                          const std::optional<std::string>& wsl_distro) {
  // Blocks the calling thread while reading. On failure the entry already stored for the path
  // stays as it was.
  auto entry = load_entry_from_path(path, wsl_distro);
  if (!entry) co_return fail(entry.error());
  auto entries = co_await state.entries.lock();
  entries->insert_or_assign(path, std::move(*entry));
  co_return Result<void>{};
}

bool switch_needs_reload(const KubeConfigEntry* loaded, const std::string& target_path, const std::string& active_path,
                         const std::optional<std::string>& wsl_distro, const std::string& context_name) {
  // Must come first, since the later checks dereference `loaded`.
  if (loaded == nullptr) return true;
  if (loaded->wsl_distro != wsl_distro) return true;
  if (target_path != active_path) return true;
  return loaded->config.find_context(context_name) == nullptr;
}

bool has_remembered_proxy_urls(const RememberedProxyUrls& proxy_urls, const std::string& path) {
  // The records of one path sit together, from its empty cluster name on.
  auto it = proxy_urls.lower_bound({path, std::string()});
  // lower_bound may land on the next path's record when this path has none, hence the comparison.
  return it != proxy_urls.end() && it->first.first == path;
}

void drop_remembered_proxy_urls(RememberedProxyUrls& proxy_urls, const std::string& path) {
  bool removed = false;
  for (auto it = proxy_urls.begin(); it != proxy_urls.end();) {
    if (it->first.first == path) {
      // erase() returns the following element, so only the other branch advances.
      it = proxy_urls.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  if (removed) log::debug(log_target, "Dropped saved original proxy-urls for the reloaded kubeconfig");
}

void commit_switched_entry(KubeConfigEntries& entries, RememberedProxyUrls& proxy_urls, const std::string& path,
                           std::optional<KubeConfigEntry> entry) {
  // The remembered proxy-urls describe the replaced in-memory copy. Without a new entry that copy
  // stays in use, and so do they.
  if (entry) {
    entries.insert_or_assign(path, std::move(*entry));
    drop_remembered_proxy_urls(proxy_urls, path);
  }
  if (auto it = entries.find(path); it != entries.end()) it->second.namespaces.reset();
}

Result<std::string> entry_path_for_source(const KubeConfigEntries& entries, const std::string& active_path,
                                          const settings::KubeconfigSourceRef& source) {
  using Type = settings::KubeconfigSourceRef::Type;
  // A native source must match by path and have no distribution; other sources match by
  // distribution alone, whatever the path.
  auto matches = [&](const std::string& key, const KubeConfigEntry& entry) {
    if (source.type == Type::native) return !entry.wsl_distro && key == source.path;
    return entry.wsl_distro == source.distro;
  };
  // Several entries can share a distribution, so the active one is preferred before the search in
  // path order.
  if (auto active = entries.find(active_path); active != entries.end() && matches(active_path, active->second)) {
    return active_path;
  }
  for (const auto& [key, entry] : entries) {
    if (matches(key, entry)) return key;
  }
  return fail(QuelmarError::kubernetes(
      "The kubeconfig this panel is pinned to is not loaded. Unpin the panel to use the active context."));
}

bool store_built_client(KubeConfigEntries& entries, const std::string& path, std::uint64_t generation,
                        std::shared_ptr<kube::Client> client) {
  auto it = entries.find(path);
  // A build begun at generation 7 is dropped if the entry has since moved to 8, and the entry's
  // present client is left alone.
  if (it == entries.end() || it->second.generation != generation) return false;
  it->second.client = std::move(client);
  return true;
}

}  // namespace quelmar::kubernetes
