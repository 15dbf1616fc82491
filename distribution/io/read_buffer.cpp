// Read buffers mapped apart from the heap.
#include "io/read_buffer.hpp"

#include <sys/mman.h>

#include <new>

namespace mirrowpine_manifest::tool {

ReadBuffer::ReadBuffer(std::size_t size) : data_(nullptr), size_(size), mapped_(true) {
  void* const mapping =
      ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping != MAP_FAILED) {
    data_ = static_cast<std::uint8_t*>(mapping);
    return;
  }
  // A run limited in mappings still reads, from the heap.
  mapped_ = false;
  data_ = new std::uint8_t[size];
}

ReadBuffer::~ReadBuffer() {
  if (mapped_) {
    ::munmap(data_, size_);
  } else {
    delete[] data_;
  }
}

}  // namespace mirrowpine_manifest::tool
