// A buffer for reading files in pieces, mapped apart from the heap.
//
// The tool's heap is one arena in huge pages (tools/heap_setup.cpp): a
// buffer taken from it makes the thread that first touches its memory fault
// in a whole 2 MiB page while holding the arena's lock, and every other
// thread waits.  Mapped on its own, a buffer costs only the 4 KiB pages the
// reads fill, and no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace mirrowpine_manifest::tool {

class ReadBuffer {
 public:
  // Throws std::bad_alloc when neither a mapping nor the heap has room.
  explicit ReadBuffer(std::size_t size);
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer();

  std::span<std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  std::uint8_t* data_;
  std::size_t size_;
  bool mapped_;
};

}  // namespace mirrowpine_manifest::tool
