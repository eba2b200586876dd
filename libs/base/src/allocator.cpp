#include "tarvo/base/allocator.hpp"

// Any C library header defines __GLIBC__ where glibc is the C library; without one before the
// test below, both calls compiled to nothing.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarvo::base {

void tune_allocator() {
#if defined(__GLIBC__)
  // Free memory at the top of a heap goes back to the system only beyond this much.
  mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
  // Setting the trim threshold stops glibc from raising the mmap threshold by itself: blocks up to
  // this size (a stream's buffer chunks) come from the heap, larger ones (file pieces, which
  // their own pool keeps) from mmap.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
}

void return_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace tarvo::base
