/*
 * Builds two pipes, describes the child's descriptors and signal state in posix_spawn objects, and
 * hands them to posix_spawnp. The UniqueFd and ScopeExit locals release what was acquired on an
 * early return; on success the read ends move into the returned PipedChild, while the write ends
 * close here as the function returns. That close lets the caller see end of file once the child's
 * side has closed its copies.
 */
#include "base/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/scope_exit.hpp"

namespace quelmar::spawn {

tl::expected<PipedChild, SpawnFailure> spawn_piped(const std::vector<std::string>& argv,
                                                   const std::vector<std::string>& env) {
  if (argv.empty()) return tl::unexpected(SpawnFailure{SpawnFailure::Stage::start, EINVAL});
  std::array<int, 2> out_pipe{};
  std::array<int, 2> err_pipe{};
  if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0) return tl::unexpected(SpawnFailure{SpawnFailure::Stage::pipe, errno});
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe.data(), O_CLOEXEC) != 0) return tl::unexpected(SpawnFailure{SpawnFailure::Stage::pipe, errno});
  UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  ScopeExit destroy_actions([&] { posix_spawn_file_actions_destroy(&actions); });
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 leaves close-on-exec off on the copies, so 1 and 2 survive the exec while the O_CLOEXEC
  // originals close in the child.
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  ScopeExit destroy_attr([&] { posix_spawnattr_destroy(&attr); });
  sigset_t none;
  sigemptyset(&none);
  sigset_t all_default;
  sigfillset(&all_default);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all_default);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 makes the child's own pid the group id.
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  PipedChild child;
  const int rc = ::posix_spawnp(&child.pid, args[0], &actions, &attr, args.data(), envp.data());
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) return tl::unexpected(SpawnFailure{SpawnFailure::Stage::start, rc});
  child.out = std::move(out_read);
  child.err = std::move(err_read);
  return child;
}

}  // namespace quelmar::spawn
