/// The runtime's sizes: the worker threads that drive the io_context and the threads of the
/// blocking pool, as defaults that RuntimeOptions may override.
/// Header-only constants; no thread of their own.
#pragma once

#include <cstddef>

namespace quelmar::runtime {

/// Worker threads by default: the hardware concurrency, clamped to this range.
inline constexpr std::size_t min_worker_threads = 2;
inline constexpr std::size_t max_worker_threads = 8;
/// Threads of the blocking pool by default; jobs beyond this many wait for a free thread.
inline constexpr std::size_t default_blocking_threads = 16;

}  // namespace quelmar::runtime
