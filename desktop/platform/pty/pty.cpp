/*
 * Opens pseudo-terminals, starts programs on their slave side and follows the children through
 * pidfds. spawn prepares all strings and paths before the fork; the child then sets up its session
 * and tries to exec, and a close-on-exec pipe tells the parent how that went: end of file means
 * success, an errno means failure. From there the Child handle polls, reaps and signals through
 * the pidfd. The first status reaped is kept in m_status, which later reaps return and which makes
 * later kills fail.
 */
#include "pty/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <thread>

namespace quelmar::pty {
namespace {

int sys_pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int sys_pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}
void sys_close_range(unsigned first, unsigned last) {
  (void)::syscall(SYS_close_range, first, last, 0);
}

tl::unexpected<IoError> last_error() {
  return tl::unexpected(IoError::last());
}

// Gives the login shell or the home directory from the real user's account entry; a failed lookup,
// a missing entry or a null field gives an empty string.
std::string account_field(bool shell) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::array<char, 4096> buffer{};
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  const char* value = shell ? pw.pw_shell : pw.pw_dir;
  return value != nullptr ? value : "";
}

const std::string* find_env(const CommandSpec& spec, std::string_view key) {
  for (const auto& [k, v] : spec.env) {
    if (k == key) return &v;
  }
  return nullptr;
}

/// The paths execvp would try, in order.
std::vector<std::string> exec_candidates(const CommandSpec& spec) {
  if (spec.program.find('/') != std::string::npos) return {spec.program};
  const std::string* path = find_env(spec, "PATH");
  const std::string search = path != nullptr ? *path : "/bin:/usr/bin";
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = search.find(':', start);
    std::string dir = search.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty entry means the current directory: "/bin::/usr/bin" with program "ls" gives
    // /bin/ls, ./ls and /usr/bin/ls. The relative one is resolved after the child has changed
    // directory.
    if (dir.empty()) dir = ".";
    out.push_back(dir + "/" + spec.program);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

bool existing_directory(const std::filesystem::path& p) {
  std::error_code ec;
  // The error_code overload makes a path that cannot be examined count as no directory instead of
  // throwing.
  return std::filesystem::is_directory(p, ec);
}

}  // namespace

IoResult<void> Master::resize(PtySize size) const {
  struct winsize ws {};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::ioctl(m_fd.get(), TIOCSWINSZ, &ws) != 0) return last_error();
  return {};
}

std::optional<pid_t> Master::foreground_process_group() const {
  const pid_t group = ::tcgetpgrp(m_fd.get());
  if (group < 0) return std::nullopt;
  return group;
}

IoResult<UniqueFd> Master::duplicate() const {
  // The 3 is the lowest number the copy may get, so it never lands on standard input, output or
  // error. The copy shares the master's open file description and with it the non-blocking flag.
  const int fd = ::fcntl(m_fd.get(), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return last_error();
  return UniqueFd(fd);
}

IoResult<PtyPair> open_pty(PtySize size) {
  // O_NOCTTY keeps the terminal from becoming this process's own controlling terminal; the child
  // claims it later.
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return last_error();
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return last_error();
  std::array<char, 128> name{};
  if (::ptsname_r(master.get(), name.data(), name.size()) != 0) return last_error();
  UniqueFd slave(::open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return last_error();
  Master m(std::move(master));
  // Sized before any program runs, so the first size the child asks for is already right.
  if (auto r = m.resize(size); !r) return tl::unexpected(r.error());
  const int flags = ::fcntl(m.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(m.fd(), F_SETFL, flags | O_NONBLOCK) != 0) return last_error();
  return PtyPair{std::move(m), std::move(slave)};
}

Child::~Child() {
  // A handle without a pidfd, or one whose status is already kept, has nothing to reap. try_reap
  // does not block, so neither does the destructor.
  if (m_pidfd && !m_status) (void)try_reap();
}

bool Child::wait_ended(std::optional<std::chrono::milliseconds> timeout) const {
  // Only the pidfd is read here (another thread may be reaping): it stays readable once
  // the child has ended, reaped or not.
  struct pollfd p {
    m_pidfd.get(), POLLIN, 0
  };
  // A negative timeout makes poll wait without limit.
  const int ms = timeout ? static_cast<int>(timeout->count()) : -1;
  while (true) {
    const int rc = ::poll(&p, 1, ms);
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;  // the descriptor itself is broken: nothing to wait for
  }
}

std::optional<std::uint32_t> Child::try_reap() {
  if (m_status) return m_status;
  // Zeroed because waitid with WNOHANG also returns 0 while the child is still running; si_pid
  // remaining 0 is what tells that case from a reaped child.
  siginfo_t info{};
  while (true) {
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(m_pidfd.get()), &info, WEXITED | WNOHANG) == 0) {
      break;
    }
    if (errno != EINTR) {
      // Not our child any more (someone else reaped it): it has ended, its status is lost.
      m_status = 1;
      return m_status;
    }
  }
  if (info.si_pid == 0) return std::nullopt;
  m_status = info.si_code == CLD_EXITED ? static_cast<std::uint32_t>(info.si_status) : 1U;
  return m_status;
}

IoResult<std::uint32_t> Child::wait() {
  while (true) {
    if (auto code = try_reap()) return *code;
    // Sleeps until the pidfd is readable, so the loop does not spin while the child runs.
    wait_ended();
  }
}

IoResult<void> Child::kill() {
  if (m_status) return tl::unexpected(IoError::from_errno(ESRCH));
  if (sys_pidfd_send_signal(m_pidfd.get(), SIGHUP) != 0) return last_error();
  // The checks fall at about 0, 50, 100, 150 and 200 ms. No pause follows the last one, so a child
  // that ignores the hang-up gets SIGKILL after four pauses.
  for (int check = 0; check < kill_checks; ++check) {
    if (wait_ended(std::chrono::milliseconds{0})) return {};
    if (check + 1 < kill_checks) std::this_thread::sleep_for(kill_check_pause);
  }
  // ESRCH means the child went away after the last check, which is the wanted result and no
  // failure.
  if (sys_pidfd_send_signal(m_pidfd.get(), SIGKILL) != 0 && errno != ESRCH) return last_error();
  return {};
}

IoResult<Child> spawn(const UniqueFd& slave, const CommandSpec& spec) {
  // Everything the child needs is built here: after fork only async-signal-safe calls.
  CommandSpec full = spec;
  if (find_env(full, "SHELL") == nullptr) full.env.emplace_back("SHELL", account_field(true));
  std::vector<std::string> env_text;
  env_text.reserve(full.env.size());
  for (const auto& [k, v] : full.env) env_text.push_back(k + "=" + v);
  // These pointers lead into the strings of env_text, which must neither grow nor be destroyed
  // before the exec; the same holds for argv and argv_text.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_text;
  // argv[0] is the program as the caller wrote it, even when a full path from the search is
  // executed.
  argv_text.push_back(full.program);
  for (const auto& a : full.args) argv_text.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> candidates = exec_candidates(full);

  std::string dir;
  if (full.cwd && existing_directory(*full.cwd)) {
    dir = full.cwd->string();
  } else if (const std::string* home = find_env(full, "HOME"); home != nullptr && !home->empty()) {
    dir = *home;
  } else {
    dir = account_field(false);
  }

  std::array<int, 2> pipe_fds{};
  if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0) return last_error();
  UniqueFd err_read(pipe_fds[0]);
  UniqueFd err_write(pipe_fds[1]);
  const int slave_fd = slave.get();
  const int err_fd = err_write.get();

  // The prepared vectors are copied with the process, so the child can use them without
  // allocating.
  const pid_t pid = ::fork();
  if (pid < 0) return last_error();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals and the blocked mask both survive an exec, so the child would otherwise
    // inherit this process's settings. SIGKILL and SIGSTOP cannot be changed.
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    }
    // Sends the errno to the parent and leaves with _exit, which runs no exit handlers and flushes
    // no stdio buffers copied from the parent.
    auto fail = [err_fd](int err) {
      (void)!::write(err_fd, &err, sizeof err);
      ::_exit(127);
    };
    // Must come before TIOCSCTTY: only a session leader without a terminal can take the slave as
    // its controlling terminal.
    if (::setsid() < 0) fail(errno);
    if (::ioctl(slave_fd, TIOCSCTTY, 0) != 0) fail(errno);
    for (int target = 0; target < 3; ++target) {
      if (::dup2(slave_fd, target) < 0) fail(errno);
    }
    if (!dir.empty()) (void)::chdir(dir.c_str());
    // Only 0 to 2 survive the exec; the error pipe is close-on-exec.
    if (err_fd > 3) sys_close_range(3, static_cast<unsigned>(err_fd - 1));
    sys_close_range(static_cast<unsigned>(err_fd + 1), UINT_MAX);
    int first_error = ENOENT;
    bool saw_access = false;
    for (auto& candidate : candidates) {
      ::execve(candidate.c_str(), argv.data(), envp.data());
      const int err = errno;
      if (err == EACCES) {
        saw_access = true;
      } else if (err != ENOENT && err != ENOTDIR) {
        first_error = err;
        break;
      }
    }
    // A file without execute permission in one directory and nothing in the others reports EACCES
    // rather than ENOENT. An error other than these and ENOTDIR ends the search and is reported
    // itself.
    fail(saw_access && first_error == ENOENT ? EACCES : first_error);
  }

  // The parent's own write end must go, or the read below would never see end of file.
  err_write.reset();
  UniqueFd pidfd(sys_pidfd_open(pid));
  if (!pidfd) {
    const IoError e = IoError::last();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return tl::unexpected(e);
  }
  int child_errno = 0;
  ssize_t got = 0;
  do {
    got = ::read(err_read.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  // A whole int arrives only from fail, so the child is already exiting and is reaped here; no
  // Child handle is made for it.
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    ::waitpid(pid, nullptr, 0);
    IoError e = IoError::from_errno(child_errno);
    e.message = "Unable to spawn " + spec.program + ": " + e.message;
    return tl::unexpected(e);
  }
  return Child(pid, std::move(pidfd));
}

}  // namespace quelmar::pty
