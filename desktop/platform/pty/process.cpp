/*
 * Starts a child, then runs three waits side by side: one reader for each output pipe and one wait
 * on the pidfd. The exit code is collected only after both pipes have closed and the child has
 * ended, so a result holds the complete output. One time limit covers all three waits; when it
 * runs out, the process group is killed and its leader reaped before the error is returned.
 */
#include "pty/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/spawn.hpp"
#include "base/unique_fd.hpp"
#include "runtime/race.hpp"

namespace quelmar::process {
namespace {

using runtime::use_nothrow;

struct Started {
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd out;
  UniqueFd err;
};

tl::expected<Started, IoError> start(const CapturedSpec& spec) {
  std::vector<std::string> env;
  env.reserve(spec.env.size());
  for (const auto& [k, v] : spec.env) env.push_back(k + "=" + v);
  auto child = spawn::spawn_piped(spec.argv, env);
  if (!child) return tl::unexpected(IoError::from_errno(child.error().error));
  Started s;
  s.pid = child->pid;
  s.pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, s.pid, 0)));
  if (!s.pidfd) {
    // Taken before the cleanup, whose own system calls may overwrite errno.
    const IoError e = IoError::last();
    ::kill(-s.pid, SIGKILL);
    while (::waitpid(s.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return tl::unexpected(e);
  }
  s.out = std::move(child->out);
  s.err = std::move(child->err);
  return s;
}

boost::asio::awaitable<void> read_all(boost::asio::posix::stream_descriptor& from, std::string& into) {
  std::array<char, 8192> buffer{};
  while (true) {
    auto [ec, n] = co_await from.async_read_some(boost::asio::buffer(buffer), use_nothrow);
    // Appended before the error is looked at, so bytes that arrive together with one are kept; end
    // of file is reported as an error too and ends the loop.
    into.append(buffer.data(), n);
    if (ec) co_return;
  }
}

boost::asio::awaitable<void> wait_ended(boost::asio::posix::stream_descriptor& pidfd) {
  auto [ec] = co_await pidfd.async_wait(boost::asio::posix::descriptor_base::wait_read, use_nothrow);
  (void)ec;
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

boost::asio::awaitable<tl::expected<Captured, CapturedError>> run_captured(CapturedSpec spec,
                                                                           std::chrono::milliseconds limit) {
  auto started = start(spec);
  if (!started) co_return tl::unexpected(CapturedError{CapturedFailure::start, started.error()});
  auto executor = co_await boost::asio::this_coro::executor;
  // Each release() hands the descriptor over to its stream, so it has one owner and is closed
  // once.
  boost::asio::posix::stream_descriptor out(executor, started->out.release());
  boost::asio::posix::stream_descriptor err(executor, started->err.release());
  boost::asio::posix::stream_descriptor pidfd(executor, started->pidfd.release());
  const pid_t pid = started->pid;

  Captured result;
  // A descendant that inherited a pipe keeps its reader waiting after the program itself has
  // ended, so the limit must cover the reads as well.
  auto outputs = runtime::both_of(read_all(out, result.out), read_all(err, result.err));
  auto all = runtime::both_of(std::move(outputs), wait_ended(pidfd));
  auto finished = co_await runtime::with_timeout(std::move(all), limit);
  if (!finished) {
    // The group's leader is not reaped yet, so its group id still names this group.
    ::kill(-pid, SIGKILL);
    // Awaiting the end first keeps the waitpid in reap from blocking this thread.
    co_await wait_ended(pidfd);
    (void)reap(pid);
    co_return tl::unexpected(CapturedError{CapturedFailure::timed_out, IoError::from_errno(ETIMEDOUT)});
  }
  // The pidfd is readable: the child has ended and waitpid returns at once.
  result.exit_code = reap(pid);
  co_return result;
}

}  // namespace quelmar::process
