#include "kubernetes/kubeconfig_snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <climits>
#include <cstdlib>

#include <boost/asio/awaitable.hpp>

#include "app/app_dirs.hpp"
#include "app/dispatcher.hpp"
#include "app/private_fs.hpp"
#include "base/digest.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "json/nlohmann.hpp"
#include "kubernetes/kubeconfig_text_patch.hpp"
#include "log/log.hpp"
#include "yaml/parse.hpp"

namespace quelmar::kubeconfig_snapshot {
namespace {

namespace fs = std::filesystem;

constexpr const char* sections[] = {"clusters", "users", "contexts"};

tl::expected<std::string, IoError> read_text(const std::string& path) {
  auto bytes = read_file_bytes(path);
  if (bytes && !valid_utf8(*bytes)) {
    return tl::unexpected(IoError::custom(IoErrorKind::invalid_data, "stream did not contain valid UTF-8"));
  }
  return bytes;
}

std::string folder_of(const std::string& path) {
  std::error_code ec;
  auto abs = fs::absolute(path, ec);
  if (ec) abs = fs::path(path);
  return abs.parent_path().string();
}

std::string new_uuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

Result<void> write_snapshot(SnapshotWriteObserver* watcher, const fs::path& snapshot, std::string_view bytes) {
  if (auto written = private_fs::write_private_atomic(snapshot, bytes, private_fs::KeepMode::fresh); !written) {
    return fail(
        QuelmarError::other("Failed to write snapshot '" + snapshot.string() + "': " + written.error().message));
  }
  // the marker is the bytes we wrote, so a terminal's edit landing right after is not ours
  if (watcher != nullptr) watcher->after_snapshot_write(bytes);
  return {};
}

Result<std::string> serialise_for_snapshot(const kube::Kubeconfig& config) {
  auto text = kube::write_kubeconfig(kube::with_absolute_paths(config));
  if (!text) return fail(QuelmarError::kubernetes(text.error().detail));
  return std::move(*text);
}

yaml::Value* top_level(yaml::Value& document, std::string_view key) {
  auto* m = document.mapping();
  return m == nullptr ? nullptr : m->find(key);
}
const yaml::Value* top_level(const yaml::Value& document, std::string_view key) {
  const auto* m = document.mapping();
  return m == nullptr ? nullptr : m->find(key);
}

}  // namespace

// ---------------------------------------------------------------------------------------

std::map<std::string, std::optional<std::string>> collect_context_namespaces(const yaml::Value& document) {
  return kubeconfig_text_patch::context_namespaces(document);
}

SelectionFields SelectionFields::of(const yaml::Value& document) {
  SelectionFields out;
  if (const auto* cc = top_level(document, "current-context"); cc != nullptr && cc->is_string()) {
    out.current_context = *cc->as_string();
  }
  out.namespaces = collect_context_namespaces(document);
  return out;
}

std::optional<SelectionFields> SelectionFields::from_yaml(std::string_view text) {
  auto parsed = yaml::parse_fast(text);
  if (!parsed) return std::nullopt;
  return of(*parsed);
}

// ---------------------------------------------------------------------------------------

Result<fs::path> snapshot_kubeconfig_path() {
  auto dir = app_dirs::local_data_dir();
  if (!dir) return fail(QuelmarError::other("Failed to get app local data dir: " + dir.error().message()));
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) {
    return fail(QuelmarError::other("Failed to create app data dir: " + IoError::from_errno(ec.value()).message));
  }
  return *dir / std::string(snapshot_file_name);
}

Result<void> copy_to_snapshot(SnapshotWriteObserver* watcher, const std::string& source_path) {
  auto snapshot = snapshot_kubeconfig_path();
  if (!snapshot) return fail(snapshot.error());
  if (watcher != nullptr) watcher->before_snapshot_write();
  auto bytes = read_file_bytes(source_path);
  if (!bytes) return fail(QuelmarError::other("Failed to read source kubeconfig: " + bytes.error().message));

  // Relative file paths resolve against the kubeconfig's own folder, which the snapshot does
  // not share: such a file is written from memory with its paths made absolute.
  if (auto parsed = kube::parse_kubeconfig(*bytes, folder_of(source_path), source_path)) {
    if (kube::with_absolute_paths(*parsed) != *parsed) {
      auto text = serialise_for_snapshot(*parsed);
      if (!text) return fail(text.error());
      return write_snapshot(watcher, *snapshot, *text);
    }
  }
  return write_snapshot(watcher, *snapshot, *bytes);
}

Result<void> write_config_to_snapshot(SnapshotWriteObserver* watcher, const kube::Kubeconfig& config) {
  auto snapshot = snapshot_kubeconfig_path();
  if (!snapshot) return fail(snapshot.error());
  if (watcher != nullptr) watcher->before_snapshot_write();
  auto text = serialise_for_snapshot(config);
  if (!text) return fail(text.error());
  return write_snapshot(watcher, *snapshot, *text);
}

void refresh_snapshot(SnapshotWriteObserver* watcher, const std::string& source_path,
                      const std::optional<kube::Kubeconfig>& in_memory, std::string_view log_target,
                      std::string_view failure_warning) {
  auto refreshed = in_memory ? write_config_to_snapshot(watcher, *in_memory) : copy_to_snapshot(watcher, source_path);
  if (!refreshed) log::warn(log_target, "{}", failure_warning);
}

std::vector<dispatcher::CommandDesc> commands() {
  using namespace dispatcher;
  return {async_command("get_snapshot_kubeconfig_path", [](Invocation) -> boost::asio::awaitable<Answer> {
    auto path = snapshot_kubeconfig_path();
    if (!path) co_return Answer::error(path.error());
    co_return Answer::value(nlohmann::json(lossy_utf8(path->string())));
  })};
}

// ---------------------------------------------------------------------------------------

tl::expected<std::string, IoError> read_file_bytes(const std::string& path) {
  return kube::read_kubeconfig_bytes(path);
}

namespace {

// The temporary file of one replacement; deleted unless it was renamed into place.
class PendingSourceWrite {
 public:
  PendingSourceWrite(int dir_fd, std::string name) : m_dir_fd(dir_fd), m_name(std::move(name)) {}
  PendingSourceWrite(const PendingSourceWrite&) = delete;
  PendingSourceWrite& operator=(const PendingSourceWrite&) = delete;
  ~PendingSourceWrite() {
    if (!m_committed) (void)::unlinkat(m_dir_fd, m_name.c_str(), 0);
  }
  void commit() noexcept { m_committed = true; }

 private:
  int m_dir_fd;
  std::string m_name;
  bool m_committed = false;
};

}  // namespace

tl::expected<void, IoError> write_source_atomically(const std::string& path,
                                                    const std::function<tl::expected<void, IoError>(int)>& fill) {
  // 1. the file a link points at is the one replaced; the link stays
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return tl::unexpected(IoError::last());
  const fs::path target(resolved);

  // 2. writable regular file? Non-blocking, so a FIFO with no reader cannot hang us.
  mode_t mode = 0;
  {
    UniqueFd probe(::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!probe) return tl::unexpected(IoError::last());
    struct stat st {};
    if (::fstat(probe.get(), &st) != 0) return tl::unexpected(IoError::last());
    if (!S_ISREG(st.st_mode)) {
      return tl::unexpected(IoError::custom(IoErrorKind::invalid_input, "Source kubeconfig is not a regular file"));
    }
    mode = st.st_mode & 07777;
  }

  // 3-4. its directory, held open to the end
  if (!target.has_parent_path() || !target.has_filename() || target.parent_path() == target) {
    return tl::unexpected(IoError::custom(IoErrorKind::other, std::string(no_parent_directory_message)));
  }
  UniqueFd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return tl::unexpected(IoError::last());

  // 5. a new temporary file beside it
  const std::string temp_name = ".quelmar-kubeconfig-" + new_uuid() + ".tmp";
  UniqueFd temp(::openat(dir.get(), temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!temp) return tl::unexpected(IoError::last());
  PendingSourceWrite pending(dir.get(), temp_name);

  // 6. content, mode, flush
  if (auto filled = fill(temp.get()); !filled) return tl::unexpected(filled.error());
  if (::fchmod(temp.get(), mode) != 0) return tl::unexpected(IoError::last());
  if (::fsync(temp.get()) != 0) return tl::unexpected(IoError::last());
  if (::close(temp.release()) != 0) return tl::unexpected(IoError::last());

  // 7-8. atomic replacement, then the directory entry to disk
  const std::string target_name = target.filename().string();
  if (::renameat(dir.get(), temp_name.c_str(), dir.get(), target_name.c_str()) != 0) {
    return tl::unexpected(IoError::last());
  }
  pending.commit();
  if (::fsync(dir.get()) != 0) return tl::unexpected(IoError::last());
  return {};
}

Result<SelectionWriteResult> write_selection_to_source(const std::string& path, const std::string& context_name,
                                                       const std::optional<std::string>& namespace_name) {
  auto text = read_text(path);
  if (!text) return fail(QuelmarError::other("Failed to read source '" + path + "': " + text.error().message));
  auto as_read = yaml::parse(*text);
  if (!as_read) return fail(QuelmarError::kubeconfig(as_read.error().message));
  yaml::Value updated = *as_read;

  auto* contexts = top_level(updated, "contexts");
  if (contexts == nullptr || !contexts->is_sequence() || contexts->sequence()->empty()) return SelectionWriteResult{};
  yaml::Mapping* context = nullptr;
  for (auto& item : *contexts->sequence()) {
    auto* m = item.mapping();
    if (m == nullptr) continue;
    const auto* name = m->find("name");
    if (name == nullptr || !name->is_string() || *name->as_string() != context_name) continue;
    auto* body = m->find("context");
    if (body == nullptr || !body->is_mapping()) return SelectionWriteResult{};
    context = body->mapping();
    break;
  }
  if (context == nullptr) return SelectionWriteResult{};

  bool changed = false;
  if (namespace_name) {
    const auto* ns = context->find("namespace");
    if (ns == nullptr || !ns->is_string() || *ns->as_string() != *namespace_name) {
      context->set("namespace", yaml::Value::string(*namespace_name));
      changed = true;
    }
  }
  auto* root = updated.mapping();
  const auto* current = root->find("current-context");
  if (current == nullptr || !current->is_string() || *current->as_string() != context_name) {
    root->set("current-context", yaml::Value::string(context_name));
    changed = true;
  }
  if (!changed) return SelectionWriteResult{std::nullopt, true};

  auto rendered = kubeconfig_text_patch::render_preserving_text(*text, *as_read, updated);
  if (!rendered) return fail(QuelmarError::kubeconfig(rendered.error().message));
  auto written = write_source_atomically(path, [&](int fd) { return private_fs::write_all(fd, *rendered); });
  if (!written) return fail(QuelmarError::other("Failed to write source '" + path + "': " + written.error().message));
  return SelectionWriteResult{std::move(*rendered), true};
}

// ---------------------------------------------------------------------------------------

std::set<std::string> named_entries(const yaml::Value& document, std::string_view section) {
  std::set<std::string> out;
  const auto* seq = top_level(document, section);
  if (seq == nullptr || !seq->is_sequence()) return out;
  for (const auto& item : *seq->sequence()) {
    const auto* m = item.mapping();
    if (m == nullptr) continue;
    if (const auto* name = m->find("name"); name != nullptr && name->is_string()) out.insert(*name->as_string());
  }
  return out;
}

bool append_new_named_entries(yaml::Value& working, const yaml::Value& snapshot) {
  bool changed = false;
  for (const char* section : sections) {
    const auto names = named_entries(working, section);
    std::vector<yaml::Value> fresh;
    if (const auto* seq = top_level(snapshot, section); seq != nullptr && seq->is_sequence()) {
      for (const auto& item : *seq->sequence()) {
        const auto* m = item.mapping();
        const auto* name = m == nullptr ? nullptr : m->find("name");
        if (name != nullptr && name->is_string() && names.count(*name->as_string()) == 0) fresh.push_back(item);
      }
    }
    if (fresh.empty()) continue;
    auto* root = working.mapping();
    if (root == nullptr) continue;
    auto* target = root->find(section);
    if (target == nullptr || !target->is_sequence()) {
      root->set(section, yaml::Value{yaml::Sequence{}});
      target = root->find(section);
    }
    for (auto& item : fresh) target->sequence()->push_back(std::move(item));
    changed = true;
  }
  return changed;
}

MirrorResult mirror_user_fields_to_source(const fs::path& snapshot_path, const fs::path& source_path,
                                          const std::optional<SelectionFields>& previous) {
  auto read_error = [](QuelmarError e) { return tl::unexpected(MirrorError{MirrorError::Kind::read, std::move(e)}); };
  auto write_error = [](QuelmarError e) { return tl::unexpected(MirrorError{MirrorError::Kind::write, std::move(e)}); };

  auto snapshot_text = read_text(snapshot_path.string());
  if (!snapshot_text) {
    return read_error(QuelmarError::other("Failed to read snapshot '" + snapshot_path.string() +
                                          "': " + snapshot_text.error().message));
  }
  auto source_text = read_text(source_path.string());
  if (!source_text) {
    return read_error(
        QuelmarError::other("Failed to read source '" + source_path.string() + "': " + source_text.error().message));
  }
  auto snapshot = yaml::parse(*snapshot_text);
  if (!snapshot) return read_error(QuelmarError::kubeconfig(snapshot.error().message));
  auto unchanged = yaml::parse(*source_text);
  if (!unchanged) return read_error(QuelmarError::kubeconfig(unchanged.error().message));

  yaml::Value working = *unchanged;
  bool changed = append_new_named_entries(working, *snapshot);

  if (previous) {
    // current-context, when the snapshot moved it since the baseline
    const auto* snap_value = top_level(*snapshot, "current-context");
    const auto* source_value = top_level(working, "current-context");
    const bool agrees =
        snap_value != nullptr ? (source_value != nullptr && *source_value == *snap_value) : source_value == nullptr;
    const bool unknown_context = snap_value != nullptr && snap_value->is_string() &&
                                 named_entries(working, "contexts").count(*snap_value->as_string()) == 0;
    const bool unmoved = SelectionFields::of(*snapshot).current_context == previous->current_context;
    if (!agrees && !unknown_context && !unmoved) {
      if (auto* root = working.mapping()) {
        if (snap_value != nullptr) {
          root->set("current-context", *snap_value);
        } else {
          root->swap_remove("current-context");
        }
        changed = true;
      }
    }

    // namespaces of contexts the snapshot moved since the baseline
    const auto snap_map = collect_context_namespaces(*snapshot);
    if (snap_map != collect_context_namespaces(working)) {
      if (auto* contexts = top_level(working, "contexts"); contexts != nullptr && contexts->is_sequence()) {
        for (auto& item : *contexts->sequence()) {
          auto* m = item.mapping();
          const auto* name = m == nullptr ? nullptr : m->find("name");
          if (name == nullptr || !name->is_string()) continue;
          auto snap_ns = snap_map.find(*name->as_string());
          if (snap_ns == snap_map.end()) continue;
          auto base = previous->namespaces.find(*name->as_string());
          const bool moved =
              previous->namespaces.empty() || base == previous->namespaces.end() || base->second != snap_ns->second;
          if (!moved) continue;
          auto* body = m->find("context");
          if (body == nullptr || !body->is_mapping()) continue;
          std::optional<std::string> current;
          if (const auto* ns = body->mapping()->find("namespace"); ns != nullptr && ns->is_string()) {
            current = *ns->as_string();
          }
          if (current == snap_ns->second) continue;
          if (snap_ns->second) {
            body->mapping()->set("namespace", yaml::Value::string(*snap_ns->second));
          } else {
            body->mapping()->swap_remove("namespace");
          }
          changed = true;
        }
      }
    }
  }

  if (!changed) return std::optional<std::uint64_t>{};

  auto rendered = kubeconfig_text_patch::render_preserving_text(*source_text, *unchanged, working);
  if (!rendered) return write_error(QuelmarError::kubeconfig(rendered.error().message));
  auto written =
      write_source_atomically(source_path.string(), [&](int fd) { return private_fs::write_all(fd, *rendered); });
  if (!written) {
    return write_error(
        QuelmarError::other("Failed to write source '" + source_path.string() + "': " + written.error().message));
  }
  return std::optional<std::uint64_t>{digest::siphash13(*rendered)};
}

}  // namespace quelmar::kubeconfig_snapshot
