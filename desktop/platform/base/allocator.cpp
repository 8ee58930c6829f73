/*
 * Tunes glibc's heap through mallopt and malloc_trim; an empty MALLOC_ARENA_MAX counts as unset,
 * so the cap applies.
 */
#include "base/allocator.hpp"

#include <malloc.h>

#include <cstdlib>

namespace quelmar::allocator {

void limit_arenas(int arenas) {
  if (const char* set = std::getenv("MALLOC_ARENA_MAX"); set != nullptr && *set != '\0') return;
  ::mallopt(M_ARENA_MAX, arenas);
}

void release_free_memory() {
  ::malloc_trim(0);
}

}  // namespace quelmar::allocator
