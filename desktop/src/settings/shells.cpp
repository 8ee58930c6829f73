/*
 * Finds the command shells installed on a Unix system and answers the settings commands about
 * them. Each lookup runs a short-lived child process: `which` turns a program name into a path,
 * then the program itself prints its version, both through one time-limited runner. Detection
 * walks a fixed table of shell kinds, builds a profile for each hit and drops repeated paths. The
 * command handlers are coroutines, so they hand this waiting work to the blocking pool and only
 * shape the answer themselves. Table order carries through to the result, and the first profile
 * serves as the default shell.
 */
#include "settings/shells.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <array>
#include <cctype>
#include <clocale>
#include <cwctype>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>

#include <re2/re2.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/dispatcher.hpp"
#include "base/scope_exit.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "log/log.hpp"
#include "runtime/blocking.hpp"

extern char** environ;

namespace quelmar::settings {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Enough for any version line or path; the rest of a chatty child's output is read and dropped.
constexpr std::size_t max_captured_bytes = 64 * 1024;
constexpr auto exit_poll_interval = std::chrono::milliseconds{5};

// The default value means failure, so early exits return {}. A child that exits with a nonzero
// status still leaves its text in `out`; check `succeeded` first.
struct Captured {
  bool succeeded = false;  // started, exited by itself with status 0, within the limit
  std::string out;
};

// The child leads its own process group, so the negated pid signals the whole group. The wait then
// reaps the child itself, so no zombie remains.
void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Capped at one second, so a zero result from poll does not by itself mean the deadline has
// passed; the caller must check the clock again. With 2500 ms left this gives 1000, with 300 ms
// left 300, and past the deadline 0.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

// Runs argv with stdin and stderr on /dev/null and stdout captured, in a process group of its
// own so that an overrun kills whatever it started too.
Captured run_captured(const std::vector<std::string>& argv, bool search_path, std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return {};
  ScopeExit free_actions([&] { posix_spawn_file_actions_destroy(&actions); });
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The duplicate on stdout loses the close-on-exec flag and survives into the program, while both
  // original pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return {};
  ScopeExit free_attr([&] { posix_spawnattr_destroy(&attr); });
  // Blocked and ignored signals are inherited across exec, so the child gets an empty mask and the
  // default SIGPIPE action whatever this process has set.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 means a new group whose id equals the child's pid, which kill_group relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // These pointers borrow from argv, which must stay unchanged until the spawn returns. The list
  // has to end in a null pointer.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int rc = search_path ? posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ)
                             : posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  // The parent must drop its own write end, or the read loop would never see end of output.
  write_end.reset();
  if (rc != 0) return {};

  // One deadline covers both reading the output and waiting for the exit.
  const auto deadline = Clock::now() + limit;
  Captured result;
  std::array<char, 4096> buf{};
  for (;;) {
    pollfd p{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      kill_group(pid);
      return {};
    }
    if (ready == 0) {
      if (Clock::now() < deadline) continue;
      kill_group(pid);
      return {};
    }
    const ssize_t n = ::read(read_end.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of output (or a read error: nothing more to take)
    // With 65000 bytes already held, room is 536, so a full 4096-byte read adds only 536. Later
    // reads add nothing but still drain the pipe, so the child cannot stall on a full one.
    const auto room = max_captured_bytes - std::min(max_captured_bytes, result.out.size());
    result.out.append(buf.data(), std::min(room, static_cast<std::size_t>(n)));
  }

  // End of output does not prove the child has exited, since it may close stdout and keep running.
  // Polling without blocking keeps the deadline in force here too.
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return {};
    if (Clock::now() >= deadline) {
      kill_group(pid);
      return {};
    }
    std::this_thread::sleep_for(exit_poll_interval);
  }
  result.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view spaces = " \t\n\r\v\f";
  const auto first = s.find_first_not_of(spaces);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(spaces);
  return s.substr(first, last - first + 1);
}

// Used to build comparison keys. If the UTF-8 locale cannot be created, only ASCII letters are
// folded and other code points pass through unchanged.
std::string lower_case(std::string_view text) {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(text.size());
  for_each_code_point(text, [&](std::uint32_t cp) {
    if (utf8 != static_cast<locale_t>(nullptr)) {
      cp = static_cast<std::uint32_t>(::towlower_l(static_cast<wint_t>(cp), utf8));
    } else if (cp < 0x80) {
      cp = static_cast<std::uint32_t>(std::tolower(static_cast<int>(cp)));
    }
    append_utf8(out, cp);
  });
  return out;
}

std::string new_uuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

struct ShellKind {
  SupportedShellType type;
  std::string_view program;
  std::string_view name;
};

// Order matters: detection keeps it, and the first kind found becomes the default shell.
constexpr std::array<ShellKind, 4> detected_kinds = {{
    {SupportedShellType::powershell, "pwsh", "PowerShell"},
    {SupportedShellType::bash, "bash", "Bash"},
    {SupportedShellType::zsh, "zsh", "Zsh"},
    {SupportedShellType::fish, "fish", "Fish"},
}};

nlohmann::ordered_json profiles_json(const std::vector<ShellProfile>& profiles) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& p : profiles) out.push_back(to_json(p));
  return out;
}

}  // namespace

// Returns the first name that `which` resolves to an existing path. The limit applies to each name
// separately, so several names can take several times as long.
std::optional<std::string> find_shell_path(std::span<const std::string_view> program_names,
                                           std::chrono::milliseconds limit) {
  for (const auto name : program_names) {
    auto run = run_captured({"which", std::string(name)}, true, limit);
    if (!run.succeeded) continue;
    std::string path(trim(lossy_utf8(run.out)));
    std::error_code ec;
    // With the error code overload, a path that cannot be checked counts as missing instead of
    // throwing.
    if (path.empty() || !std::filesystem::exists(path, ec)) continue;
    return path;
  }
  return std::nullopt;
}

// Takes the first dotted number, so "GNU bash, version 5.2.15(1)-release" gives "5.2.15". A line
// without one is returned whole.
std::string version_from_line(std::string_view line) {
  static const RE2 dotted = [] {
    RE2::Options options;
    options.set_log_errors(false);
    return RE2(R"((\d+\.\d+(?:\.\d+)*))", options);
  }();
  std::string version;
  if (RE2::PartialMatch(line, dotted, &version)) return version;
  return std::string(line);
}

// Only the first line of output is examined. A failed or overlong run gives an empty string, and
// detection still lists that shell.
std::string get_shell_version(const std::string& path, std::span<const std::string> arguments,
                              std::chrono::milliseconds limit) {
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto run = run_captured(argv, false, limit);
  if (!run.succeeded) return {};
  const std::string text = lossy_utf8(run.out);
  std::string_view first = text;
  if (const auto nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  return version_from_line(trim(first));
}

std::vector<ShellProfile> settings_get_available_shells() {
  log::debug(log_target, "Starting shell detection...");
  std::vector<ShellProfile> found;
  static const std::array<std::string, 1> version_args = {"--version"};
  for (const auto& kind : detected_kinds) {
    log::debug(log_target, "Detecting {}...", kind.name);
    const std::array<std::string_view, 1> names = {kind.program};
    auto path = find_shell_path(names);
    if (!path) {
      log::debug(log_target, "{} not found", kind.name);
      continue;
    }
    std::string version = get_shell_version(*path, version_args);
    log::debug(log_target, "{} version: {}", kind.name, version);
    ShellProfile p;
    // Ids are generated anew on every detection, so the same shell has a different id in each
    // answer.
    p.id = new_uuid();
    p.shell_type = kind.type;
    p.name = std::string(kind.name);
    const auto file = std::filesystem::path(*path).filename().string();
    p.executable = file.empty() ? *path : file;
    p.version = std::move(version);
    // Moved last, because the executable name above is still derived from the path.
    p.path = std::move(*path);
    found.push_back(std::move(p));
  }
  std::set<std::string> seen;
  std::vector<ShellProfile> kept;
  for (auto& p : found) {
    // The first profile with a given key wins. Keys ignore case, so two paths differing only in
    // case count as one shell.
    if (seen.insert(lower_case(p.distribution ? *p.distribution : p.path)).second) kept.push_back(std::move(p));
  }
  log::debug(log_target, "Shell detection complete. Found {} shells", kept.size());
  return kept;
}

std::vector<dispatcher::CommandDesc> shell_commands() {
  using dispatcher::Answer;
  using dispatcher::async_command;
  using dispatcher::Invocation;
  using Awaitable = asio::awaitable<Answer>;
  return {
      async_command("settings_get_wsl_distributions",
                    [](Invocation) -> Awaitable { co_return Answer::value(nlohmann::json::array()); }),
      async_command("settings_get_shell_path",
                    [](Invocation inv) -> Awaitable {
                      auto type = dispatcher::arg<SupportedShellType>(inv, "shellType");
                      if (!type) co_return Answer::error(type.error());
                      // This type has no entry in the table, so it answers null before any process
                      // is started.
                      if (*type == SupportedShellType::wsl) co_return Answer::null();
                      std::string_view program;
                      for (const auto& kind : detected_kinds) {
                        if (kind.type == *type) program = kind.program;
                      }
                      // Child processes wait on the blocking pool. The lambda is named first:
                      // g++ 12 destroys captures of a co_await statement's temporaries twice.
                      auto lookup = [program] {
                        const std::array<std::string_view, 1> names = {program};
                        return find_shell_path(names);
                      };
                      auto path = co_await runtime::blocking(std::move(lookup));
                      // A shell that is not installed is a normal null answer; errors are kept for
                      // a bad argument.
                      co_return path ? Answer::value(nlohmann::json(*path)) : Answer::null();
                    }),
      async_command("settings_get_available_shells",
                    [](Invocation) -> Awaitable {
                      auto shells = co_await runtime::blocking(&settings_get_available_shells);
                      co_return Answer::value(profiles_json(shells));
                    }),
      async_command("settings_get_default_shell",
                    [](Invocation) -> Awaitable {
                      // Runs the full detection again, with up to two child processes per table
                      // entry, just to take the first result.
                      auto shells = co_await runtime::blocking(&settings_get_available_shells);
                      if (shells.empty()) co_return Answer::error(QuelmarError::settings("No shells found on system"));
                      co_return Answer::value(to_json(shells.front()));
                    }),
  };
}

}  // namespace quelmar::settings
