/// Child processes with captured output, waited for without blocking a thread: the program
/// starts as the leader of a new process group with an empty standard input and its standard
/// output and error on pipes; the caller's coroutine reads both and waits for the end through
/// a pidfd. A time limit ends the whole group with SIGKILL. For coroutines on a strand.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "base/io_error.hpp"

namespace quelmar::process {

struct CapturedSpec {
  /// argv[0] is looked up through this process's PATH when it has no "/".
  std::vector<std::string> argv;
  /// The child's whole environment.
  std::vector<std::pair<std::string, std::string>> env;
};

struct Captured {
  std::string out;
  std::string err;
  /// The exit code, or 128 + the signal.
  int exit_code = 0;
};

enum class CapturedFailure { start, timed_out };
struct CapturedError {
  CapturedFailure failure;
  /// The start's system error (kind not_found when there is no such program).
  IoError start_error;
};

/// Runs the program to its end, or until `limit` has passed (then its process group is
/// killed and the error is `timed_out`).
boost::asio::awaitable<tl::expected<Captured, CapturedError>> run_captured(CapturedSpec spec,
                                                                           std::chrono::milliseconds limit);

}  // namespace quelmar::process
