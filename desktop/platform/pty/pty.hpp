/// Pseudo-terminals: opening a master/slave pair of a given size, starting a program on the
/// slave side as the leader of a new session, and the child handle (a pidfd, so a signal
/// never reaches a process that merely reuses the pid). The master is non-blocking; its
/// reader waits with poll. A `Child` is used from one thread at a time, except `wait_ended`,
/// which any thread may call while another holds the handle.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/io_error.hpp"
#include "base/unique_fd.hpp"

namespace quelmar::pty {

template <class T>
using IoResult = tl::expected<T, IoError>;

struct PtySize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
};

/// The master side: resize and the terminal's foreground process group.
class Master {
 public:
  explicit Master(UniqueFd fd) : m_fd(std::move(fd)) {}
  [[nodiscard]] int fd() const noexcept { return m_fd.get(); }
  [[nodiscard]] IoResult<void> resize(PtySize size) const;
  /// The process-group leader of the foreground job, none when it cannot be read.
  [[nodiscard]] std::optional<pid_t> foreground_process_group() const;
  /// A second descriptor of the master (for the reader and the writer).
  [[nodiscard]] IoResult<UniqueFd> duplicate() const;

 private:
  UniqueFd m_fd;
};

struct PtyPair {
  Master master;
  UniqueFd slave;
};

/// Opens a pair; the master is close-on-exec and non-blocking.
IoResult<PtyPair> open_pty(PtySize size);

/// What to start. `env` is the child's whole environment.
struct CommandSpec {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::filesystem::path> cwd;
};

inline constexpr int kill_checks = 5;
inline constexpr auto kill_check_pause = std::chrono::milliseconds{50};

class Child {
 public:
  Child(pid_t pid, UniqueFd pidfd) : m_pid(pid), m_pidfd(std::move(pidfd)) {}
  Child(Child&&) noexcept = default;
  Child& operator=(Child&&) noexcept = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  /// A child never waited for is reaped here (after a kill), so it leaves no zombie.
  ~Child();

  [[nodiscard]] pid_t pid() const noexcept { return m_pid; }
  /// Blocks until the child has ended (or `timeout` passed); reaps nothing.
  bool wait_ended(std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;
  /// Reaps the child once it has ended and keeps its exit code (a signal gives 1); later
  /// calls answer the kept code. None while it still runs.
  std::optional<std::uint32_t> try_reap();
  /// Blocks until the child ends; its exit code.
  IoResult<std::uint32_t> wait();
  /// Hang-up, up to five checks 50 ms apart, then SIGKILL; all through the pidfd. A child
  /// already reaped gives "No such process".
  IoResult<void> kill();

 private:
  pid_t m_pid = -1;
  UniqueFd m_pidfd;
  std::optional<std::uint32_t> m_status;
};

/// Starts `spec` on the slave side: a new session whose controlling terminal is the slave,
/// the slave as descriptors 0 to 2 and no other descriptor, default signal handling and an
/// empty mask. `SHELL` (the account's login shell) is added when `env` has none; the program
/// is looked up through the environment's `PATH`; the working directory is `cwd` when it is
/// an existing directory, else `HOME`, else the account's home. An exec failure is reported
/// here, not as an exit code.
IoResult<Child> spawn(const UniqueFd& slave, const CommandSpec& spec);

}  // namespace quelmar::pty
