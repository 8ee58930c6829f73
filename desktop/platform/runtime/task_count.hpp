/// How many tasks of a group still run, and a wait until none does: a task adds itself to
/// `running` before it starts and calls finished() when it ends. Any thread; the wait is a
/// coroutine on the caller's executor.
#pragma once

#include <atomic>
#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "runtime/notify.hpp"

namespace quelmar::runtime {

struct TaskCount {
  std::atomic<std::size_t> running{0};
  Notify changed;

  void finished() {
    running.fetch_sub(1);
    changed.notify_all();
  }
  boost::asio::awaitable<void> all_finished() {
    for (;;) {
      const auto seen = changed.generation();
      if (running.load() == 0) co_return;
      co_await changed.wait(seen);
    }
  }
};

}  // namespace quelmar::runtime
