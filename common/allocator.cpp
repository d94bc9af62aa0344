#include "common/allocator.h"

#include <thread>

// <cstdlib> brings in the C library's feature macros, __GLIBC__ among them.
#include <cstdlib>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace kelvarin::common {

int allocator_arenas() {
  const unsigned processors = std::thread::hardware_concurrency();
  return processors < 2 ? 2 : static_cast<int>(processors);
}

void configure_allocator() {
#ifdef __GLIBC__
  mallopt(M_ARENA_MAX, allocator_arenas());
  // Setting the threshold also stops glibc from moving it.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

}  // namespace kelvarin::common
