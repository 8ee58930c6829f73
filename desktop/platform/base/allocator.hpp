/// The C allocator's footprint in a long-running process: fewer heap arenas than glibc's
/// default of eight per core, and giving freed memory back to the system after a large
/// transient use (a big answer parsed and sent). glibc only; any thread.
#pragma once

#include <cstddef>

namespace quelmar::allocator {

/// Answers at least this large are followed by `release_free_memory`.
inline constexpr std::size_t large_answer_bytes = std::size_t{1} << 20;

/// Caps the heap arenas at `arenas` unless the user set MALLOC_ARENA_MAX. Call before any
/// thread starts.
void limit_arenas(int arenas);

/// Returns the free pages of every arena to the system.
void release_free_memory();

}  // namespace quelmar::allocator
