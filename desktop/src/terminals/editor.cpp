#include "terminals/editor.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "app/entry.hpp"
#include "app/private_fs.hpp"
#include "json/json.hpp"

namespace quelmar::editor {
namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string first_with_prefix(const std::vector<std::string>& args, std::string_view prefix) {
  for (const auto& a : args) {
    if (starts_with(a, prefix)) return a.substr(prefix.size());
  }
  return {};
}

}  // namespace


std::string write_kubectl_edit_data(const KubectlEditData& data) {
  json::OrderedJson record;
  record["path"] = data.path;
  record["pid"] = data.pid;
  record["readyToExit"] = data.ready_to_exit;
  record["terminalId"] = data.terminal_id;
  if (data.wsl_distro) record["wslDistro"] = *data.wsl_distro;
  return json::dump_compact(record);
}

Result<KubectlEditData> read_kubectl_edit_data(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(QuelmarError::from_serialization(parsed.error().message));
  auto reader = json::RecordReader::open(*parsed, "KubectlEditData");
  if (!reader) return fail(QuelmarError::from_serialization(reader.error().message));

  KubectlEditData data;
  auto path = reader->required<std::string>("path");
  auto pid = reader->required<std::uint32_t>("pid");
  auto ready = reader->required<bool>("readyToExit");
  auto terminal = reader->required<std::string>("terminalId");
  auto distro = reader->optional<std::string>("wslDistro");
  for (const json::Error* e : {path ? nullptr : &path.error(), pid ? nullptr : &pid.error(),
                               ready ? nullptr : &ready.error(), terminal ? nullptr : &terminal.error(),
                               distro ? nullptr : &distro.error()}) {
    if (e != nullptr) return fail(QuelmarError::from_serialization(e->message));
  }
  data.path = std::move(*path);
  data.pid = *pid;
  data.ready_to_exit = *ready;
  data.terminal_id = std::move(*terminal);
  data.wsl_distro = std::move(*distro);
  return data;
}

std::filesystem::path get_kubectl_edits_dir() {
  const char* tmpdir = std::getenv("TMPDIR");
  const std::filesystem::path base = (tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : "/tmp";
  return base / (std::string(kubectl_edits_dir_prefix) + "-" + std::to_string(::geteuid()));
}

bool valid_edit_terminal_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::filesystem::path get_kubectl_edit_tmp_path(std::string_view terminal_id) {
  return get_kubectl_edits_dir() / (std::string(terminal_id) + ".json");
}

std::filesystem::path get_kubectl_edit_helper_path(std::string_view terminal_id) {
  return get_kubectl_edits_dir() / ("edit-helper-" + std::string(terminal_id) + ".sh");
}

int run_kubectl_edit_handoff(const std::vector<std::string>& args, HandoffTiming timing) {
  const std::string terminal_id = first_with_prefix(args, entry::terminal_editor_id_prefix);
  // A distribution name is accepted for compatibility with WSL terminals and not used here.
  (void)first_with_prefix(args, entry::wsl_distro_prefix);

  std::string file = args.empty() ? std::string() : args.back();
  struct stat st {};
  if (starts_with(file, "--") || ::stat(file.c_str(), &st) != 0) file.clear();

  if (!valid_edit_terminal_id(terminal_id)) return 1;
  if (!private_fs::ensure_private_dir(get_kubectl_edits_dir())) return 1;

  const auto own_pid = static_cast<std::uint32_t>(::getpid());
  const KubectlEditData record{file, own_pid, false, terminal_id, std::nullopt};
  const auto record_path = get_kubectl_edit_tmp_path(terminal_id);
  if (!private_fs::write_private_atomic(record_path, write_kubectl_edit_data(record))) return 1;

  const auto started = std::chrono::steady_clock::now();
  int failed_reads = 0;
  while (true) {
    std::this_thread::sleep_for(timing.poll_interval);
    if (std::chrono::steady_clock::now() - started >= timing.time_limit) return 1;
    auto text = private_fs::read_private_string(record_path);
    if (!text) {
      if (++failed_reads >= handoff_max_failed_reads) return 0;
      continue;
    }
    failed_reads = 0;
    auto parsed = read_kubectl_edit_data(*text);
    if (!parsed) continue;
    if (parsed->pid != own_pid || parsed->ready_to_exit) return 0;
  }
}

}  // namespace quelmar::editor
