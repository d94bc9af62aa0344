#include "common/allocator.h"

// <cstdlib> brings in the C library's feature macros, __GLIBC__ among them.
#include <cstdlib>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace kelvarin::common {

void configure_allocator() {
#ifdef __GLIBC__
  mallopt(M_ARENA_MAX, 2);
  // Setting the threshold also stops glibc from moving it.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

}  // namespace kelvarin::common
