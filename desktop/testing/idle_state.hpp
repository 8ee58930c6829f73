/// The value behind an async mutex that no task holds, for a test to set up or look at
/// between its commands; a value still held stops the test binary with a message (a test
/// that reaches it then has a task running that it did not wait for). Test code only.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "runtime/async_guarded.hpp"

namespace quelmar::test_support {

template <class T>
T& idle_value(runtime::AsyncGuarded<T>& guarded) {
  auto held = guarded.try_lock();
  if (!held) {
    std::fprintf(stderr, "a test reached state that a task still holds\n");
    std::abort();
  }
  return **held;
}

}  // namespace quelmar::test_support
