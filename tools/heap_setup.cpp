// Allocator settings for a run of the tool.
#include "heap_setup.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>

namespace mirrowpine_manifest::tool {

namespace {

constexpr int MIB = 1 << 20;
constexpr int RESERVED_HEAP = 256 * MIB;  // address space only until touched
constexpr int GROWTH_STEP = 16 * MIB;
constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;

// Whether the run is limited in address space or data size; reserving
// ahead would then take room that the work itself may need.
bool address_space_limited() {
  for (const auto resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY) return true;
  }
  return false;
}

// Grows the heap by RESERVED_HEAP at once and asks for huge pages in it.
void reserve_heap() {
  ::mallopt(M_TOP_PAD, RESERVED_HEAP);
  const auto start = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  // Freed, the block stays in the heap.  (volatile: a compiler may drop a
  // malloc that is freed unused.)
  void* volatile block = std::malloc(MIB);
  std::free(block);
  const auto end = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  const std::uintptr_t first = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
  ::mallopt(M_TOP_PAD, GROWTH_STEP);
}

}  // namespace

void set_up_heap() {
  ::mallopt(M_ARENA_MAX, 1);                // one heap, the one reserved below
  ::mallopt(M_MMAP_THRESHOLD, 32 * MIB);    // large buffers from the heap, reused
  ::mallopt(M_TRIM_THRESHOLD, 1024 * MIB);  // freed memory stays for the next use
  if (!address_space_limited()) reserve_heap();
}

}  // namespace mirrowpine_manifest::tool
