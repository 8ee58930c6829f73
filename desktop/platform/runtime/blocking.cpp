#include "runtime/blocking.hpp"

#include "runtime/limits.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

namespace quelmar::runtime::detail {
namespace {

// The blocking pool lives as a service of the execution context whose tasks use it, so that
// blocking() needs nothing but the caller's executor. The context's shutdown waits for the jobs
// already handed over; their completions are then dropped with the context's other handlers.
class BlockingPool final : public asio::execution_context::service {
 public:
  using key_type = BlockingPool;
  static inline asio::execution_context::id id;

  explicit BlockingPool(asio::execution_context& context) : BlockingPool(context, default_blocking_threads) {}
  BlockingPool(asio::execution_context& context, std::size_t threads)
      : asio::execution_context::service(context), m_pool(threads) {}

  asio::thread_pool::executor_type executor() { return m_pool.get_executor(); }

 private:
  void shutdown() override { m_pool.join(); }

  asio::thread_pool m_pool;
};

}  // namespace

void install_blocking_pool(asio::execution_context& context, std::size_t threads) {
  if (!asio::has_service<BlockingPool>(context)) {
    try {
      asio::make_service<BlockingPool>(context, threads);
    } catch (const asio::service_already_exists&) {
      // another thread was first; its pool serves
    }
  }
}

asio::awaitable<void> BlockingCall::start(std::shared_ptr<BlockingCall> call) {
  const auto executor = co_await asio::this_coro::executor;
  auto& context = asio::query(executor, asio::execution::context);
  auto pool = asio::use_service<BlockingPool>(context).executor();
  for (std::size_t i = 0; i < call->m_jobs; ++i) {
    asio::post(pool, [call] {
      call->run();
      if (call->m_running.fetch_sub(1) == 1) call->finish();
    });
  }
  co_await call->wait(0);
}

bool BlockingCall::try_take_locked(std::uint64_t) {
  return m_done;
}

void BlockingCall::finish() noexcept {
  Wakeups woken;
  std::lock_guard lock(m_mutex);
  m_done = true;
  wake_all_locked(woken);
}

}  // namespace quelmar::runtime::detail
