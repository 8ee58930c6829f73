/*
 * Composes the environment a terminal's program starts with. compose_environment lays its settings
 * over the inherited variables step by step: terminal type, the request's own variables, PATH with
 * the bundled tools, the KUBE_EDITOR line, and WSLENV for a WSL shell; a later step replaces an
 * earlier value of the same name. process_environment and current_executable produce values of the
 * kind it takes as inputs. The remaining functions quote text and build the editor command, which
 * under WSL is normally a bash script written to a private folder.
 */
#include "terminals/pty_env.hpp"

#include <unistd.h>

#include <algorithm>

#include "app/private_fs.hpp"
#include "base/utf8.hpp"
#include "kubernetes/wsl.hpp"
#include "log/log.hpp"
#include "terminals/editor.hpp"

extern char** environ;  // NOLINT

namespace quelmar::pty {
namespace {

// Folds only the letters A to Z, whatever the locale; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// An ordered list of variables with case-sensitive names. Setting a name that exists keeps its
// place; a new one goes to the end.
class Env {
 public:
  explicit Env(EnvList base) : m_vars(std::move(base)) {}
  void set(std::string_view key, std::string value) {
    for (auto& [k, v] : m_vars) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    m_vars.emplace_back(std::string(key), std::move(value));
  }
  [[nodiscard]] const std::string* get(std::string_view key) const {
    for (const auto& [k, v] : m_vars) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  EnvList take() { return std::move(m_vars); }

 private:
  EnvList m_vars;
};

const std::string* find_inherited(const EnvList& env, std::string_view key) {
  for (const auto& [k, v] : env) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Keeps empty fields: "a::b" gives three parts, and an empty text gives one empty part, so callers
// check for empty text first.
std::vector<std::string> split_colon(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(':', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

std::string join_colon(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += ':';
    out += parts[i];
  }
  return out;
}

/// The WSL editor: the hand-off script, or the executable launch when it cannot be written.
std::string wsl_editor_command(const SpawnRequest& request, const std::string& terminal_id,
                               const std::string& executable) {
  const auto dir = editor::get_kubectl_edits_dir();
  // Either step may fail, the folder or the script; both then fall through to the warning and the
  // direct launch.
  if (private_fs::ensure_private_dir(dir)) {
    const std::string script =
        wsl_editor_script(bash_single_quoted(lossy_utf8(dir.string())), terminal_id, request.distribution.value_or(""));
    const auto script_path = editor::get_kubectl_edit_helper_path(terminal_id);
    if (private_fs::write_private_atomic(script_path, script)) {
      return "bash " + bash_single_quoted(lossy_utf8(script_path.string())) + std::string(quiet_suffix);
    }
  }
  log::warn(log_target, "{}", wsl_helper_warning);
  return build_kube_editor_command(terminal_id, request.file, request.distribution,
                                   wsl::convert_windows_path_to_wsl_path(executable));
}

}  // namespace

// Takes the long-path prefix off a drive path: \\?\C:\tools becomes C:\tools. A network form such
// as \\?\UNC\host has no colon in sixth place and stays as it is.
std::string path_entry(const std::filesystem::path& dir) {
  std::string text = lossy_utf8(dir.string());
  if (text.size() >= 6 && text.compare(0, 4, "\\\\?\\") == 0 && text[5] == ':') text.erase(0, 4);
  return text;
}

// A single quote cannot be escaped inside single quotes, so each one closes the quoting, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'. Empty text gives '', still one word.
std::string bash_single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// Compares the file's stem without regard to case: /mnt/c/WSL.exe is cut to WSL.exe, then to WSL,
// and matches.
bool is_wsl_shell(std::string_view file) {
  std::string_view name = file;
  if (auto slash = name.find_last_of('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  // The stem: without the last extension, but a name that is only ".x" keeps its dot.
  if (auto dot = name.find_last_of('.'); dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
  return valid_utf8(name) && iequals(name, "wsl");
}

// Only the executable is quoted. The terminal id and distribution go in bare, so the caller must
// have validated them, as compose_environment does.
std::string build_kube_editor_command(std::string_view terminal_id, std::string_view /*file*/,
                                      const std::optional<std::string>& distribution, std::string_view executable) {
  std::string args = std::string(editor_id_switch) + std::string(terminal_id);
  if (distribution && !distribution->empty()) args += " " + std::string(editor_distro_switch) + *distribution;
  args += " " + std::string(editor_mode_switch);
  // kubectl runs this line through $SHELL -c: the path must stay one word whatever it holds.
  return bash_single_quoted(executable) + " " + args + std::string(quiet_suffix);
}

// quoted_dir must arrive already quoted for bash. The id and distribution are put between single
// quotes without escaping, so they must not contain one.
std::string wsl_editor_script(std::string_view quoted_dir, std::string_view terminal_id, std::string_view distro) {
  std::string s;
  s += "#!/bin/bash\n";
  s += "DIR=" + std::string(quoted_dir) + "\n";
  s += "TID='" + std::string(terminal_id) + "'\n";
  s += "DISTRO='" + std::string(distro) + "'\n";
  s += "P=\"$1\"\n";
  // The path goes into a JSON string: escape its backslashes and quotes.
  s += "P=${P//\\\\/\\\\\\\\}\n";
  // Quotes come after backslashes; the other way round, the backslash put before a quote would
  // itself be doubled.
  s += "P=${P//\\\"/\\\\\\\"}\n";
  s += "umask 077\n";
  s += "[ -d \"$DIR\" ] && [ ! -L \"$DIR\" ] || exit 1\n";
  s += "F=\"$DIR/$TID.json\"\n";
  // The temporary lies in the same folder as its target, so mv is a plain rename and no one reads
  // a half-written file. The trap removes it if a later step fails.
  s += "TEMP=$(mktemp \"$DIR/$TID.XXXXXX\") || exit 1\n";
  s += "trap 'rm -f \"$TEMP\"' EXIT\n";
  s += "printf '{\"path\":\"%s\",\"pid\":%s,\"readyToExit\":false,\"terminalId\":\"%s\",\"wslDistro\":\"%s\"}' "
       "\"$P\" \"$$\" \"$TID\" \"$DISTRO\" > \"$TEMP\" || exit 1\n";
  s += "mv -f -- \"$TEMP\" \"$F\" || exit 1\n";
  // 18000 rounds of 0.1 seconds make at least 30 minutes of waiting, after which the script gives
  // up with an error.
  s += "for _ in $(seq 1 18000); do\n";
  s += "sleep 0.1\n";
  // A readable file without this script's process id belongs to a newer hand-off, so this one
  // ends. The comma in the pattern keeps 12 from matching 123.
  s += "if [ -r \"$F\" ] && ! grep -q '\"pid\":'\"$$\"',' \"$F\"; then exit 0; fi\n";
  s += "if grep -q '\"readyToExit\":true' \"$F\" 2>/dev/null; then exit 0; fi\n";
  s += "done\n";
  s += "exit 1\n";
  return s;
}

ComposedEnvironment compose_environment(const SpawnRequest& request, const EnvironmentInputs& inputs) {
  const bool wsl_shell = is_wsl_shell(request.file);
  Env env(inputs.inherited);
  // Set before the request's variables, which may therefore override both.
  env.set("TERM", request.name ? *request.name : std::string(default_term));
  env.set("COLORTERM", std::string(color_term));
  // Our cluster client has no "start credential plugins without a console" switch, so
  // there is nothing to take out of the terminal's environment here.
  ComposedEnvironment out;
  if (request.cwd) out.cwd = std::filesystem::path(*request.cwd);
  if (request.env) {
    for (const auto& [k, v] : *request.env) env.set(k, v);
  }

  const std::optional<std::filesystem::path> bundled =
      request.use_bundled_kubectl.value_or(false) && !wsl_shell ? inputs.bundled_kubectl_dir : std::nullopt;
  // With no folder to add, PATH stays as the earlier steps left it.
  if (inputs.kvelm_dir || bundled) {
    std::optional<std::string> base;
    if (request.env) {
      for (const auto& [k, v] : *request.env) {
        // Any spelling counts, such as Path. If the request holds several, the last in the map's
        // order is taken.
        if (iequals(k, "PATH")) base = v;
      }
    }
    if (!base) {
      if (const std::string* own = find_inherited(inputs.inherited, "PATH"); own != nullptr && valid_utf8(*own)) {
        base = *own;
      }
    }
    std::vector<std::string> parts;
    if (inputs.kvelm_dir) parts.push_back(path_entry(*inputs.kvelm_dir));
    // The user's PATH sits between the two, so kvelm is found first and the bundled kubectl only
    // when the user has none: /res/kvelm:/usr/bin:/res/tools. An empty base is left out because an
    // empty entry means the current directory.
    if (base && !base->empty()) parts.push_back(*base);
    if (bundled) parts.push_back(path_entry(*bundled));
    env.set("PATH", join_colon(parts));
  }

  const bool editor_enabled = request.enable_built_in_editor.value_or(false);
  if (editor_enabled && request.terminal_id) {
    const std::string& id = *request.terminal_id;
    const bool distro_ok = !request.distribution || request.distribution->empty() ||
                           wsl::validate_wsl_distribution(*request.distribution).has_value();
    // Both values end up in a shell line or script, so they are checked before either is built. A
    // missing or empty distribution is accepted.
    if (editor::valid_edit_terminal_id(id) && distro_ok) {
      env.set("KUBE_EDITOR",
              wsl_shell ? wsl_editor_command(request, id, inputs.executable)
                        : build_kube_editor_command(id, request.file, request.distribution, inputs.executable));
      out.editor_set = true;
    } else {
      log::warn(log_target, "{}", skip_editor_warning);
    }
  }

  if (wsl_shell) {
    std::vector<std::string> names;
    if (const std::string* own = find_inherited(inputs.inherited, "WSLENV");
        own != nullptr && !own->empty() && valid_utf8(*own)) {
      names = split_colon(*own);
    }
    auto add_forwarded = [&](std::string_view key) {
      if (!request.env || request.env->find(std::string(key)) == request.env->end()) return;
      for (const auto& n : names) {
        // An entry may carry flags after a slash, so only the part before it is compared:
        // KUBECONFIG/p already covers KUBECONFIG.
        if (std::string_view(n).substr(0, n.find('/')) == key) return;
      }
      names.emplace_back(key);
    };
    for (std::string_view key : {"KUBECONFIG", "KVELM_SHELLS", "KVELM_STATE_FILE", "KVELM_TOKEN"}) add_forwarded(key);
    if (editor_enabled) {
      // KUBE_EDITOR is forwarded whether or not this terminal got one.
      bool present = false;
      for (const auto& n : names) present = present || std::string_view(n).substr(0, n.find('/')) == "KUBE_EDITOR";
      if (!present) names.emplace_back("KUBE_EDITOR");
    }
    env.set("WSLENV", join_colon(names));
  }
  out.env = env.take();
  return out;
}

EnvList process_environment() {
  EnvList out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    // Skips entries with no name or no equals sign. The split is at the first one, so A=b=c gives
    // A with the value b=c.
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

std::string current_executable() {
  std::error_code ec;
  // On Linux this link names the running program's file; if it cannot be read, the result is an
  // empty string.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return lossy_utf8(path.string());
}

}  // namespace quelmar::pty
