/// Starting a child whose output the caller reads: standard input from /dev/null, standard
/// output and error on pipes (the read ends close on exec), the child the leader of a new
/// process group with no signal blocked and every signal at its default. The caller reads
/// the pipes and reaps the child. Any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "base/unique_fd.hpp"

namespace quelmar::spawn {

struct PipedChild {
  pid_t pid = -1;
  UniqueFd out;
  UniqueFd err;
};

struct SpawnFailure {
  enum class Stage { pipe, start };
  Stage stage = Stage::start;
  int error = 0;  // errno; ENOENT at start: no such program
};

/// `argv[0]` is looked up through this process's PATH when it has no "/"; `env` holds the
/// child's whole environment as "NAME=value" entries.
tl::expected<PipedChild, SpawnFailure> spawn_piped(const std::vector<std::string>& argv,
                                                   const std::vector<std::string>& env);

}  // namespace quelmar::spawn
