/*
 * Runs real commands through run_captured and checks the ways a run can end: an exit code with
 * captured text, a failed start, or a time limit. The fixture starts the runtime and turns the
 * coroutine into a plain call, so each test just inspects the returned value.
 */
#include "pty/process.hpp"

#include <signal.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/test_support.hpp"

namespace quelmar::process {
namespace {

using namespace std::chrono_literals;

class Captures : public ::testing::Test {
 protected:
  Captures() { m_runtime.start(); }
  tl::expected<Captured, CapturedError> run(std::vector<std::string> argv, std::chrono::milliseconds limit = 10s) {
    CapturedSpec spec{std::move(argv), {{"PATH", "/usr/bin:/bin"}, {"MARK", "m"}}};
    return test_support::run_coroutine(m_runtime.context().get_executor(),
                                       [spec, limit]() { return run_captured(spec, limit); });
  }
  runtime::Runtime m_runtime{{2, 2}};
};

TEST_F(Captures, OutputErrorAndExitCodeWithAnEmptyInput) {
  // cat ends at once only because standard input is empty; it would otherwise hold the script
  // until the time limit.
  auto done = run({"sh", "-c", "cat; printf 'out:%s' \"$MARK\"; printf err >&2; exit 3"});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->out, "out:m");
  EXPECT_EQ(done->err, "err");
  EXPECT_EQ(done->exit_code, 3);
}

TEST_F(Captures, MissingProgramIsAStartFailureOfKindNotFound) {
  auto done = run({"no-such-program-here"});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().failure, CapturedFailure::start);
  EXPECT_EQ(done.error().start_error.kind, IoErrorKind::not_found);
}

TEST_F(Captures, TimeLimitKillsTheWholeGroup) {
  test_support::TempDir dir;
  const auto pid_file = dir / "pid";
  // A child of the program keeps the pipes open after the program itself would have ended.
  const auto started = std::chrono::steady_clock::now();
  // The shell records the pid of its background sleep and then waits, so both are still running
  // when the 300 ms are over.
  auto done = run({"sh", "-c", "sleep 30 & echo $! > '" + pid_file.string() + "'; wait"}, 300ms);
  // Far below the 30 s sleep, so the run was ended by the kill and not by the sleep finishing.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().failure, CapturedFailure::timed_out);
  const int grandchild = std::stoi(test_support::read_file(pid_file));
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    // Killed means gone or a zombie waiting for whoever adopted it.
    const std::string stat = test_support::read_file("/proc/" + std::to_string(grandchild) + "/stat");
    // The state letter stands two places after the last ')': in "12 (sleep) Z 1" that is index 9,
    // so the letter is at 11. Searching from the end copes with a command name that contains ')'
    // itself.
    const auto close = stat.rfind(')');
    gone = close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace quelmar::process
