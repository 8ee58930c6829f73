/*
 * Converts the kubectl edit record to and from JSON, and works out where the record of a terminal
 * is stored. Nothing here touches the record file: callers check the id, build the path and do the
 * reading and writing themselves. The path depends on TMPDIR and the effective user, so both sides
 * of a hand-off need the same values to meet at one file.
 */
#include "editor.hpp"

#include <unistd.h>

#include <cstdlib>

#include "json/json.hpp"

namespace quelmar::editor {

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
  // All fields have been read by now, and the order of this list decides which error is reported:
  // if path and pid are both missing, the message is about path.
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
  // An empty TMPDIR counts as unset.
  const std::filesystem::path base = (tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : "/tmp";
  // The user id keeps users who share /tmp apart; user 1000 gets /tmp/quelmar-kubectl-edits-1000.
  return base / (std::string(kubectl_edits_dir_prefix) + "-" + std::to_string(::geteuid()));
}

bool valid_edit_terminal_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id) {
    // Without "." and "/" an id cannot name a place outside the edits directory.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::filesystem::path get_kubectl_edit_tmp_path(std::string_view terminal_id) {
  return get_kubectl_edits_dir() / (std::string(terminal_id) + ".json");
}

}  // namespace quelmar::editor
