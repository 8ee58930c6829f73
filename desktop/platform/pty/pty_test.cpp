/*
 * Starts real programs on pseudo-terminals and checks what they print, what the kernel shows of
 * them under /proc and how they end. The start helper drops the parent's slave descriptor after
 * the spawn; read_all depends on this, because the master reports the end of output only when
 * nobody holds the slave any more. The terminal turns each newline a program writes into "\r\n",
 * which is why the expected texts contain it.
 */
#include "pty/pty.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/test_support.hpp"

namespace quelmar::pty {
namespace {

using namespace std::chrono_literals;

std::vector<std::pair<std::string, std::string>> base_env() {
  return {{"PATH", "/usr/bin:/bin"}, {"HOME", "/"}, {"TERM", "xterm-256color"}};
}

/// Everything the child writes until the slave side closes (or the deadline passes).
std::string read_all(const Master& master, std::chrono::milliseconds limit = 10s) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    struct pollfd p {
      master.fd(), POLLIN, 0
    };
    // Waits in slices of 100 ms, so the deadline is checked even while the child is silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(master.fd(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EAGAIN) {
      break;  // EIO: every holder of the slave is gone
    }
  }
  return out;
}

// Finds the line that starts with the key and a colon and strips the blanks after it: "State:\tZ
// (zombie)" gives "Z (zombie)". A missing process or key gives an empty string.
std::string proc_field(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) {
      auto value = line.substr(key.size() + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return {};
}

/// Waits until the child has exec'd `name`.
void wait_for_exec(pid_t pid, const std::string& name) {
  // Up to 200 tries 10 ms apart, about two seconds. Until the exec the child still carries the
  // name of the test process.
  for (int i = 0; i < 200 && proc_field(pid, "Name") != name; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(proc_field(pid, "Name"), name);
}

struct Started {
  PtyPair pair;
  Child child;
};

Started start(CommandSpec spec, PtySize size = {}) {
  auto pair = open_pty(size);
  if (!pair) throw std::runtime_error(pair.error().message);
  // An empty environment is replaced here, so a test that wants an exact one has to fill it in.
  if (spec.env.empty()) spec.env = base_env();
  auto child = spawn(pair->slave, spec);
  if (!child) throw std::runtime_error(child.error().message);
  pair->slave.reset();
  return {std::move(*pair), std::move(*child)};
}

TEST(Pty, ExitCodeComesAfterAllOutput) {
  auto s = start({"/bin/sh", {"-c", "printf 'one\\ntwo'; exit 3"}, {}, {}});
  const std::string out = read_all(s.pair.master);
  EXPECT_EQ(out, "one\r\ntwo");
  // Waiting comes after reading, so the status is collected once all the output has been drained.
  auto code = s.child.wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 3U);
}

TEST(Pty, ChildGetsExactlyItsEnvironmentPlusShell) {
  auto s = start({"env", {}, {{"PATH", "/usr/bin:/bin"}, {"ONLY", "this"}}, {}});
  std::string out = read_all(s.pair.master);
  std::string expected = "PATH=/usr/bin:/bin\r\nONLY=this\r\nSHELL=";
  EXPECT_EQ(out.substr(0, expected.size()), expected);
  // Two variables were given and SHELL is added, so three lines prove that nothing of the test's
  // own environment came through.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3);
}

TEST(Pty, ChildIsSessionLeaderWithOnlyStdioAndDefaultSignals) {
  // What the test process ignores and blocks must not reach the child.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  struct sigaction old_hup {};
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  ::sigaction(SIGHUP, &ignore, &old_hup);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigset_t old_mask;
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  // A descriptor without close-on-exec that a careless start would pass on.
  const int leaked = ::dup(1);

  auto s = start({"sleep", {"30"}, {}, {}});
  ::close(leaked);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGHUP, &old_hup, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  const pid_t pid = s.child.pid();
  wait_for_exec(pid, "sleep");
  // The kernel renames the process before it closes the close-on-exec descriptors, so the
  // list is read again until exec has finished; a descriptor passed on would stay.
  const std::vector<std::string> stdio{"0", "1", "2"};
  std::vector<std::string> fds;
  for (int i = 0; i < 200; ++i) {
    fds.clear();
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
      fds.push_back(e.path().filename().string());
    }
    // Directory entries come in no fixed order, so they are sorted before the comparison.
    std::sort(fds.begin(), fds.end());
    if (fds == stdio) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(fds, stdio);
  // The field is a hexadecimal mask with signal n at bit n - 1. An inherited SIGHUP (1) and
  // SIGPIPE (13) would show as 0000000000001001.
  EXPECT_EQ(proc_field(pid, "SigIgn"), "0000000000000000");
  EXPECT_EQ(proc_field(pid, "SigBlk"), "0000000000000000");
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_EQ(s.pair.master.foreground_process_group(), pid);
  ASSERT_TRUE(s.child.kill());
  // sleep dies from the hang-up, and death by a signal is reported as 1.
  EXPECT_EQ(*s.child.wait(), 1U);
}

TEST(Pty, StartFailuresAreReportedNotExitCodes) {
  struct Case {
    std::string program;
    std::string message_part;
  };
  test_support::TempDir dir;
  test_support::write_file(dir / "plain", "#!/bin/sh\n");
  // The first name is searched for in both PATH directories and found in neither. The second
  // contains a slash, so it is the only candidate, and its missing execute permission is the error
  // reported.
  for (const Case& c : {Case{"no-such-program-here", "No such file or directory (os error 2)"},
                        Case{(dir / "plain").string(), "Permission denied (os error 13)"}}) {
    SCOPED_TRACE(c.program);
    auto pair = open_pty({});
    ASSERT_TRUE(pair);
    auto child = spawn(pair->slave, {c.program, {}, base_env(), {}});
    ASSERT_FALSE(child);
    EXPECT_NE(child.error().message.find(c.message_part), std::string::npos) << child.error().message;
  }
}

TEST(Pty, WorkingDirectoryFallsBackToHome) {
  test_support::TempDir dir;
  struct Case {
    std::optional<std::filesystem::path> cwd;
    std::string expected;
  };
  // HOME is "/" in base_env, so both the missing directory and the absent one must print "/".
  for (const Case& c : {Case{dir.path(), dir.path().string()}, Case{dir / "missing", "/"}, Case{std::nullopt, "/"}}) {
    SCOPED_TRACE(c.expected);
    auto s = start({"/bin/sh", {"-c", "pwd"}, base_env(), c.cwd});
    EXPECT_EQ(read_all(s.pair.master), c.expected + "\r\n");
    (void)s.child.wait();
  }
}

TEST(Pty, ResizeIsSeenByTheChild) {
  // The read between the two stty calls holds the child until the test has resized the terminal
  // and sent a newline.
  auto s = start({"/bin/sh", {"-c", "stty size; read x; stty size"}, {}, {}}, {30, 100});
  char buf[64];
  std::string first;
  // A single read may return only part of the line, so reading goes on until the newline is there.
  while (first.find('\n') == std::string::npos) {
    struct pollfd p {
      s.pair.master.fd(), POLLIN, 0
    };
    ASSERT_GT(::poll(&p, 1, 5000), 0);
    const ssize_t n = ::read(s.pair.master.fd(), buf, sizeof buf);
    if (n > 0) first.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(first, "30 100\r\n");
  // A size of zero must be accepted as well; the next call replaces it before the child looks.
  ASSERT_TRUE(s.pair.master.resize({0, 0}));
  ASSERT_TRUE(s.pair.master.resize({40, 132}));
  ASSERT_EQ(::write(s.pair.master.fd(), "\n", 1), 1);
  // The leading "\r\n" is the terminal's echo of the newline the test typed.
  EXPECT_EQ(read_all(s.pair.master), "\r\n40 132\r\n");
}

TEST(Pty, KillEscalatesAndNeverSignalsAReapedChild) {
  // The child ignores the hang-up: the kill must still end it.
  auto s = start({"/bin/sh", {"-c", "trap '' HUP; exec sleep 30"}, {}, {}});
  // An ignored signal stays ignored across exec, so once sleep is running the trap is sure to be
  // in force. A hang-up sent earlier could end the shell before its trap.
  wait_for_exec(s.child.pid(), "sleep");
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.child.kill());
  // Four pauses of 50 ms precede the SIGKILL, 200 ms in all; the lower bound leaves some slack.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 150ms);
  EXPECT_TRUE(s.child.wait_ended(5s));
  EXPECT_EQ(s.child.try_reap(), 1U);
  // The status is already kept, so this fails with ESRCH before any signal is sent.
  auto again = s.child.kill();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "No such process (os error 3)");
  EXPECT_EQ(*s.child.wait(), 1U);
}

TEST(Pty, WaitEndedDoesNotReap) {
  auto s = start({"/bin/sh", {"-c", "exit 7"}, {}, {}});
  EXPECT_TRUE(s.child.wait_ended(5s));
  // Still a zombie: the pid is not free for reuse until the reap.
  EXPECT_EQ(proc_field(s.child.pid(), "State").substr(0, 1), "Z");
  EXPECT_EQ(s.child.try_reap(), 7U);
  // The second answer comes from the kept status, as the process is gone after the first reap.
  EXPECT_EQ(s.child.try_reap(), 7U);
}

}  // namespace
}  // namespace quelmar::pty
