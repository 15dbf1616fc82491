// Allocator settings for a run of the tool.
#include "heap_setup.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace mirrowpine_manifest::tool {

namespace {

constexpr int MIB = 1 << 20;
constexpr int RESERVED_HEAP = 256 * MIB;  // address space only until touched
constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;

}  // namespace

void set_up_heap() {
  ::mallopt(M_ARENA_MAX, 1);               // one heap, the one advised below
  ::mallopt(M_MMAP_THRESHOLD, 32 * MIB);   // large buffers from the heap, reused
  ::mallopt(M_TRIM_THRESHOLD, 1024 * MIB);  // freed memory stays for the next use
  ::mallopt(M_TOP_PAD, RESERVED_HEAP);     // the next growth reserves this much
  const auto start = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  // Makes the heap grow by RESERVED_HEAP now; freed, it stays in the heap.
  // (volatile: a compiler may drop a malloc that is freed unused.)
  void* volatile block = std::malloc(MIB);
  std::free(block);
  const auto end = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  const std::uintptr_t first = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace mirrowpine_manifest::tool
