/*
 * Drives one io_context from a set of worker threads. A work guard, set before the threads launch,
 * keeps their run() calls from returning while idle; stopping drops it, and joining must follow
 * before pending tasks are destroyed.
 */
#include "runtime/runtime.hpp"

#include "runtime/blocking.hpp"

#include <boost/asio/strand.hpp>

#include <algorithm>

namespace quelmar::runtime {

std::size_t default_worker_threads() noexcept {
  // May be 0 when the count is unknown; the lower bound then applies.
  const std::size_t hardware = std::thread::hardware_concurrency();
  return std::max(min_worker_threads, std::min(max_worker_threads, hardware));
}

Runtime::Runtime(RuntimeOptions options)
    : m_options{std::max<std::size_t>(options.worker_threads, 1), std::max<std::size_t>(options.blocking_threads, 1)} {
  detail::install_blocking_pool(m_context, m_options.blocking_threads);
}

Runtime::~Runtime() {
  stop();
  join();
}

void Runtime::start() {
  if (!m_workers.empty()) return;
  // A stopped context stays stopped, and run() would return at once without this.
  m_context.restart();
  m_work.emplace(m_context.get_executor());
  m_workers.reserve(m_options.worker_threads);
  for (std::size_t i = 0; i < m_options.worker_threads; ++i) {
    m_workers.emplace_back([this] { m_context.run(); });
  }
}

void Runtime::stop() noexcept {
  m_work.reset();
  m_context.stop();
}

void Runtime::join() {
  for (auto& worker : m_workers) {
    if (worker.joinable()) worker.join();
  }
  // An empty vector is what lets start() launch threads again.
  m_workers.clear();
}

void Runtime::shutdown() {
  stop();
  join();
  m_context.shutdown();
}

bool Runtime::on_worker_thread() noexcept {
  return m_context.get_executor().running_in_this_thread();
}

asio::any_io_executor Runtime::make_strand() {
  return asio::make_strand(m_context);
}

}  // namespace quelmar::runtime
