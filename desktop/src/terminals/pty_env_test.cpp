/*
 * Checks what environment a terminal's child receives, first as plain data and then in a real
 * child. Most tests fill a SpawnRequest and an EnvironmentInputs, pass both to compose_environment
 * and look variables up by name in the result. Three tests go on to run processes: the editor
 * command under several shells, the WSL hand-off script under bash, and whole sessions started
 * through pty_spawn. Where a WSL shell gets the editor, a script is really written to disk, so
 * TMPDIR has to point at a temporary directory before composing and stay there until the expected
 * script path has been computed.
 */
#include "terminals/pty_env.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/private_fs.hpp"
#include "terminals/editor.hpp"
#include "terminals/pty.hpp"
#include "testing/command_harness.hpp"
#include "testing/log_capture.hpp"
#include "testing/test_support.hpp"

namespace quelmar::pty {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// A name that occurs twice in the list keeps its last value here, so the tests see neither
// duplicates nor the order of the entries.
std::map<std::string, std::string> as_map(const EnvList& env) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : env) out[k] = v;
  return out;
}

// The braces fill EnvironmentInputs by position: inherited, kvelm_dir, bundled_kubectl_dir,
// executable. The two folders have the same type, so swapping those fields in the struct would
// still compile and exchange them silently.
EnvironmentInputs inputs_with(EnvList inherited, std::optional<fs::path> kvelm = std::nullopt,
                              std::optional<fs::path> bundled = std::nullopt) {
  return {std::move(inherited), std::move(kvelm), std::move(bundled), "/opt/q/quelmar-ide"};
}

// A case lists just the variables it is about; the rest of the composed environment goes
// unchecked. An empty name is not a missing one: it yields an empty TERM, while no name yields the
// default.
TEST(TerminalEnvironment, TermPathAndEditorRules) {
  struct Case {
    std::string label;
    SpawnRequest request;
    EnvironmentInputs inputs;
    std::map<std::string, std::optional<std::string>> expected;  // nullopt: not set
  };
  // TERM is inherited as linux so that replacing it can be told from passing it on: without a name
  // the result must be xterm-256color.
  const EnvList app_env{{"PATH", "/usr/bin:/bin"}, {"HOME", "/home/u"}, {"TERM", "linux"}};
  auto req = [](auto&& fill) {
    SpawnRequest r;
    r.file = "/bin/bash";
    fill(r);
    return r;
  };
  const std::vector<Case> cases{
      {"no name",
       req([](SpawnRequest&) {}),
       inputs_with(app_env),
       {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"PATH", "/usr/bin:/bin"}, {"KUBE_EDITOR", {}}}},
      {"empty name", req([](SpawnRequest& r) { r.name = ""; }), inputs_with(app_env), {{"TERM", ""}}},
      {"env TERM wins",
       req([](SpawnRequest& r) {
         r.name = "xterm";
         r.env = std::map<std::string, std::string>{{"TERM", "dumb"}};
       }),
       inputs_with(app_env),
       {{"TERM", "dumb"}}},
      {"helper first",
       req([](SpawnRequest&) {}),
       inputs_with(app_env, fs::path("/r/kvelm")),
       {{"PATH", "/r/kvelm:/usr/bin:/bin"}}},
      {"Path of env, kubectl last",
       req([](SpawnRequest& r) {
         // A PATH spelled differently in env takes the place of the inherited one as the base:
         // /r/kvelm goes before /a:/b and /r/tools after it. The original Path entry stays in the
         // list beside the new PATH.
         r.env = std::map<std::string, std::string>{{"Path", "/a:/b"}};
         r.use_bundled_kubectl = true;
       }),
       inputs_with(app_env, fs::path("/r/kvelm"), fs::path("/r/tools")),
       {{"PATH", "/r/kvelm:/a:/b:/r/tools"}, {"Path", "/a:/b"}}},
      {"kubectl only when asked",
       req([](SpawnRequest&) {}),
       inputs_with(app_env, std::nullopt, fs::path("/r/tools")),
       {{"PATH", "/usr/bin:/bin"}}},
      {"no directories: env PATH kept",
       req([](SpawnRequest& r) {
         r.env = std::map<std::string, std::string>{{"PATH", "/only"}};
       }),
       inputs_with(app_env),
       {{"PATH", "/only"}}},
      {"WSL shell gets no kubectl",
       req([](SpawnRequest& r) {
         // The stem is compared without regard to case, so this counts as a WSL shell. Its PATH
         // lacks /r/tools although the folder exists and was asked for; the helper folder still
         // comes first.
         r.file = "C:/Windows/System32/WSL.EXE";
         r.use_bundled_kubectl = true;
       }),
       inputs_with(app_env, fs::path("/r/kvelm"), fs::path("/r/tools")),
       {{"PATH", "/r/kvelm:/usr/bin:/bin"}}},
      {"editor",
       req([](SpawnRequest& r) {
         r.enable_built_in_editor = true;
         r.terminal_id = "term-1_a";
       }),
       inputs_with(app_env),
       {{"KUBE_EDITOR",
         "'/opt/q/quelmar-ide' --quelmar-terminal-editor-id=term-1_a --quelmar-kubectl-edit >/dev/null 2>&1"}}},
      {"editor with a distribution for bash",
       req([](SpawnRequest& r) {
         r.enable_built_in_editor = true;
         r.terminal_id = "t";
         r.distribution = "Ubuntu-22.04";
       }),
       inputs_with(app_env),
       {{"KUBE_EDITOR",
         "'/opt/q/quelmar-ide' --quelmar-terminal-editor-id=t --quelmar-wsl-distro=Ubuntu-22.04 --quelmar-kubectl-edit "
         ">/dev/null 2>&1"}}},
      {"editor off", req([](SpawnRequest& r) { r.terminal_id = "t"; }), inputs_with(app_env), {{"KUBE_EDITOR", {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto env = as_map(compose_environment(c.request, c.inputs).env);
    for (const auto& [key, value] : c.expected) {
      auto it = env.find(key);
      if (!value) {
        EXPECT_EQ(it, env.end()) << key;
      } else {
        // Ends the test before the end iterator could be dereferenced on the next line.
        ASSERT_NE(it, env.end()) << key;
        EXPECT_EQ(it->second, *value) << key;
      }
    }
  }
}

// A missing id skips the editor silently, because nothing invalid was given. An id of 129
// characters, an id with a dot and a distribution with two dots in a row are each refused with one
// warning.
TEST(TerminalEnvironment, UnusableIdOrDistributionSkipsTheEditorWithOneWarning) {
  struct Case {
    std::optional<std::string> terminal_id;
    std::optional<std::string> distribution;
    int warnings;
  };
  for (const Case& c : {Case{std::nullopt, std::nullopt, 0}, Case{std::string(129, 'a'), std::nullopt, 1},
                        Case{"a.b", std::nullopt, 1}, Case{"ok", "Ubuntu..x", 1}}) {
    SCOPED_TRACE(c.terminal_id.value_or("(none)") + " " + c.distribution.value_or(""));
    // Created anew for each case and before composing, so the count covers this case's warnings
    // alone.
    test_support::LogCapture logs{std::string(log_target)};
    SpawnRequest r;
    r.file = "/bin/bash";
    r.enable_built_in_editor = true;
    r.terminal_id = c.terminal_id;
    r.distribution = c.distribution;
    auto composed = compose_environment(r, inputs_with({}));
    EXPECT_FALSE(composed.editor_set);
    EXPECT_EQ(as_map(composed.env).count("KUBE_EDITOR"), 0U);
    EXPECT_EQ(logs.count(log::Level::warn, std::string(skip_editor_warning)), c.warnings);
  }
}

// The inherited WSLENV is the base and the one in env is dropped. KUBECONFIG is already listed as
// KUBECONFIG/p, so it keeps its flag and is not added again; KVELM_TOKEN and then KUBE_EDITOR are
// appended.
TEST(TerminalEnvironment, WslShellForwardsItsVariablesThroughWslenv) {
  test_support::TempDir tmp;
  test_support::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  SpawnRequest r;
  r.file = "wsl.exe";
  r.enable_built_in_editor = true;
  r.terminal_id = "w1";
  r.env = std::map<std::string, std::string>{{"KUBECONFIG", "/k"}, {"KVELM_TOKEN", "x"}, {"WSLENV", "ignored"}};
  auto composed = compose_environment(r, inputs_with({{"WSLENV", "TERM:COLORTERM:KUBECONFIG/p"}}));
  const auto env = as_map(composed.env);
  EXPECT_EQ(env.at("WSLENV"), "TERM:COLORTERM:KUBECONFIG/p:KVELM_TOKEN:KUBE_EDITOR");
  // The editor is the hand-off script, owner-only and not executable.
  const auto script = editor::get_kubectl_edit_helper_path("w1");
  EXPECT_EQ(env.at("KUBE_EDITOR"), "bash " + bash_single_quoted(script.string()) + " >/dev/null 2>&1");
  struct stat st {};
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  // The mask strips the file type bits from st_mode. Mode 0600 is enough because KUBE_EDITOR hands
  // the script to bash as an argument instead of executing it.
  EXPECT_EQ(st.st_mode & 0777, 0600U);

  // Without an inherited WSLENV and without the editor: only what env holds.
  SpawnRequest plain;
  plain.file = "/mnt/c/wsl";
  plain.env = std::map<std::string, std::string>{{"KVELM_SHELLS", "bash"}};
  EXPECT_EQ(as_map(compose_environment(plain, inputs_with({})).env).at("WSLENV"), "KVELM_SHELLS");
  // For a shell that is not WSL, the inherited WSLENV passes through untouched.
  SpawnRequest bash;
  bash.file = "/bin/bash";
  EXPECT_EQ(as_map(compose_environment(bash, inputs_with({{"WSLENV", "A"}})).env).at("WSLENV"), "A");
}

TEST(TerminalEnvironment, Words) {
  struct Case {
    std::string in;
    std::string quoted;
  };
  for (const Case& c : {Case{"", "''"}, Case{"plain text", "'plain text'"}, Case{"it's", "'it'\\''s'"}}) {
    EXPECT_EQ(bash_single_quoted(c.in), c.quoted);
  }
  // The prefix is dropped before a drive letter but kept before UNC, where the remainder,
  // UNC\server, would read as a relative path.
  EXPECT_EQ(path_entry("\\\\?\\C:\\tools"), "C:\\tools");
  EXPECT_EQ(path_entry("\\\\?\\UNC\\server"), "\\\\?\\UNC\\server");
  EXPECT_EQ(path_entry("/r/kvelm"), "/r/kvelm");
  for (std::string wsl : {"wsl", "wsl.exe", "/x/WSL.EXE", "C:/Windows/wsl.EXE"}) EXPECT_TRUE(is_wsl_shell(wsl)) << wsl;
  // The stem must be exactly wsl: wslview is longer, wsl/bash has it as a folder, and the leading
  // dot of .wsl belongs to the stem.
  for (std::string other : {"bash", "/usr/bin/wslview", "wsl/bash", ".wsl"}) EXPECT_FALSE(is_wsl_shell(other)) << other;
}

/// Runs `line` with the file appended as kubectl does: through $SHELL -c.
int run_like_kubectl(const std::string& shell, const std::string& line, const std::string& file) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The file lands behind the redirections, yet the shell still passes it to the program as the
    // last argument.
    const std::string full = line + " " + file;
    ::execl(shell.c_str(), shell.c_str(), "-c", full.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Gives 127 when the shell could not be executed and -1 when a signal ended it, so neither can
  // pass for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TerminalEnvironment, EditorCommandKeepsAnAwkwardExecutablePathOneWord) {
  test_support::TempDir dir;
  // Each special character would break a different kind of quoting: the apostrophe ends single
  // quotes, the double quotes and $HOME act inside double quotes, and the spaces split an unquoted
  // word.
  const fs::path folder = dir / "it's \"my\" $HOME app";
  fs::create_directories(folder);
  const fs::path exe = folder / "quelmar ide";
  const fs::path got = dir / "args";
  test_support::write_file(exe,
                           "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + got.string() + "'\n");
  fs::permissions(exe, fs::perms::owner_all);
  const std::string line = build_kube_editor_command("t-9", "/bin/bash", std::nullopt, exe.string());
  EXPECT_EQ(line, bash_single_quoted(exe.string()) +
                      " --quelmar-terminal-editor-id=t-9 --quelmar-kubectl-edit >/dev/null 2>&1");
  for (const std::string shell : {"/bin/sh", "/bin/bash", "/usr/bin/zsh"}) {
    SCOPED_TRACE(shell);
    // Removes the previous shell's result, which would otherwise satisfy the check even if this
    // shell ran nothing.
    fs::remove(got);
    ASSERT_EQ(run_like_kubectl(shell, line, "/tmp/kubectl-edit-1.yaml"), 0);
    EXPECT_EQ(test_support::read_file(got),
              "--quelmar-terminal-editor-id=t-9\n--quelmar-kubectl-edit\n/tmp/kubectl-edit-1.yaml\n");
  }
}

TEST(TerminalEnvironment, WslScriptWritesValidJsonForAnyPath) {
  test_support::TempDir dir;
  const fs::path edits = dir / "edits";
  ASSERT_TRUE(private_fs::ensure_private_dir(edits));
  const fs::path script = dir / "helper.sh";
  test_support::write_file(script, wsl_editor_script(bash_single_quoted(edits.string()), "t1", "Ubuntu"));
  const std::string awkward = "/home/u/a \"quoted\" back\\slash.yaml";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/bash", "bash", script.c_str(), awkward.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const fs::path record = edits / "t1.json";
  std::optional<editor::KubectlEditData> data;
  // Polls for about three seconds. A record that does not parse yet, for instance because it is
  // half written, is read again on the next round.
  for (int i = 0; i < 300 && !data; ++i) {
    std::this_thread::sleep_for(10ms);
    std::error_code ec;
    if (!fs::exists(record, ec)) continue;
    if (auto parsed = editor::read_kubectl_edit_data(test_support::read_file(record))) data = *parsed;
  }
  ASSERT_TRUE(data) << test_support::read_file(record);
  EXPECT_EQ(data->path, awkward);
  // exec keeps the process id, so the id the script records must equal the one fork returned.
  EXPECT_EQ(data->pid, static_cast<std::uint32_t>(pid));
  EXPECT_EQ(data->terminal_id, "t1");
  EXPECT_EQ(data->wsl_distro, "Ubuntu");
  // Plays the editor's part by handing the record back with the flag set. The waitpid below has no
  // time limit, so the script has to notice the flag for the test to end.
  data->ready_to_exit = true;
  test_support::write_file(record, editor::write_kubectl_edit_data(*data));
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/// What child `id` printed with env, once it has ended.
std::map<std::string, std::string> child_env(test_support::Harness& harness, int id) {
  std::string out;
  const std::string data = "pty-data-" + std::to_string(id);
  const std::string exit = "pty-exit-" + std::to_string(id);
  for (int i = 0; i < 500; ++i) {
    bool ended = false;
    // events() yields the whole record on each round, so the text is rebuilt from the start
    // instead of being appended twice.
    out.clear();
    for (const auto& [name, payload] : harness.events()) {
      if (name == exit) ended = true;
      if (name != data) continue;
      for (const auto& b : payload["data"]) out += static_cast<char>(b.get<int>());
    }
    if (ended) break;
    std::this_thread::sleep_for(10ms);
  }
  std::map<std::string, std::string> env;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // The terminal turns each newline into a carriage return and a newline; the return would
    // otherwise stick to the value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Splits at the first equals sign, since values may hold more: KUBE_EDITOR contains
    // --quelmar-terminal-editor-id=env-1.
    if (auto eq = line.find('='); eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

/// The composed environment as a real child sees it.
TEST(TerminalEnvironment, ChildSeesTheComposedEnvironment) {
  test_support::TempDir res;
  for (const char* tool : {"kvelm/kvelm", "tools/kubectl"}) {
    fs::create_directories((res / tool).parent_path());
    test_support::write_file(res / tool, "#!/bin/sh\n");
    fs::permissions(res / tool, fs::perms::owner_all);
  }
  test_support::ScopedEnv wslenv("WSLENV", std::string("TERM:COLORTERM:KUBECONFIG"));
  dispatcher::Registry registry;
  test_support::Harness harness{registry};
  PtyState state{no_edit_terminals()};
  state.resource_dir = [&] { return std::optional<fs::path>(res.path()); };
  ASSERT_TRUE(registry.add_all(commands(state)));
  // The spawned program is env itself, so the terminal's output is the list of variables and the
  // session ends on its own.
  const json args = {{"file", "/usr/bin/env"},
                     {"args", json::array()},
                     {"cols", 80},
                     {"rows", 24},
                     {"env", {{"PATH", "/usr/local/bin:/usr/bin"}, {"KUBECONFIG", "/snap/active-kubeconfig.yaml"}}},
                     {"terminalId", "env-1"},
                     {"enableBuiltInEditor", true},
                     {"useBundledKubectl", true}};
  ASSERT_EQ(harness.invoke("pty_spawn", args.dump()).json, "1");
  auto env = child_env(harness, 1);
  EXPECT_EQ(env["TERM"], "xterm-256color");
  EXPECT_EQ(env["COLORTERM"], "truecolor");
  EXPECT_EQ(env["PATH"], (res / "kvelm").string() + ":/usr/local/bin:/usr/bin:" + (res / "tools").string());
  EXPECT_EQ(env["KUBECONFIG"], "/snap/active-kubeconfig.yaml");
  EXPECT_EQ(env["KUBE_EDITOR"], bash_single_quoted(current_executable()) +
                                    " --quelmar-terminal-editor-id=env-1 --quelmar-kubectl-edit >/dev/null 2>&1");
  EXPECT_EQ(env["WSLENV"], "TERM:COLORTERM:KUBECONFIG");  // not a WSL shell: inherited as it is
  // kubectl runs the editor line through $SHELL. A missing SHELL also fails here, as the lookup
  // then creates an empty entry.
  EXPECT_FALSE(env["SHELL"].empty());

  // A launcher named wsl: no built-in kubectl, the hand-off script as editor, WSLENV rebuilt.
  test_support::TempDir bin;
  test_support::ScopedEnv tmpdir("TMPDIR", bin.path().string());
  test_support::write_file(bin / "wsl", "#!/bin/sh\nexec /usr/bin/env\n");
  fs::permissions(bin / "wsl", fs::perms::owner_all);
  // Copies the first request and changes the file and one variable, so the differences checked
  // below come from the shell's name and that token.
  json wsl = args;
  wsl["file"] = (bin / "wsl").string();
  wsl["env"]["KVELM_TOKEN"] = "tok";
  ASSERT_EQ(harness.invoke("pty_spawn", wsl.dump()).json, "2");
  env = child_env(harness, 2);
  EXPECT_EQ(env["PATH"], (res / "kvelm").string() + ":/usr/local/bin:/usr/bin");
  EXPECT_EQ(env["WSLENV"], "TERM:COLORTERM:KUBECONFIG:KVELM_TOKEN:KUBE_EDITOR");
  EXPECT_EQ(env["KUBE_EDITOR"],
            "bash " + bash_single_quoted(editor::get_kubectl_edit_helper_path("env-1").string()) + " >/dev/null 2>&1");
}

}  // namespace
}  // namespace quelmar::pty
