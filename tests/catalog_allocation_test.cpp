// The catalog reader sizes its memory by the bytes it was given, never by the
// entry count a file declares; the piecewise decoder does the same by the
// length it was given.  This program replaces the global operator new to
// record the largest single allocation made while a reader runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <expected>
#include <span>
#include <new>
#include <vector>

#include "catalog_fixtures.hpp"
#include "mirrowpine_manifest/catalog.hpp"
#include "mirrowpine_manifest/catalog_decoder.hpp"

namespace {

bool recording = false;
std::size_t largest_allocation = 0;

}  // namespace

void* operator new(std::size_t size) {
  if (recording && size > largest_allocation) largest_allocation = size;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace mirrowpine_manifest {
namespace {

using testing::hand_built;

enum class Reading { whole, in_pieces };

std::expected<NamespaceCatalog, CatalogError> read(const std::vector<std::uint8_t>& file,
                                                   Reading reading) {
  if (reading == Reading::whole) return NamespaceCatalog::read_from(file, "vyl/portal");
  CatalogDecoder decoder(file.size());
  for (std::size_t at = 0; at < file.size(); at += 7) {
    decoder.feed(std::span(file).subspan(at, std::min<std::size_t>(7, file.size() - at)));
  }
  return std::move(decoder).finish("vyl/portal");
}

std::size_t largest_allocation_reading(const std::vector<std::uint8_t>& file, Reading reading) {
  largest_allocation = 0;
  recording = true;
  const auto result = read(file, reading);
  recording = false;
  EXPECT_EQ(result.error(), CatalogError{CatalogError::Truncated{16 + file.size() - 24}});
  return largest_allocation;
}

TEST(CatalogReadMemory, MaximalCountIn24BytesAllocatesNothing) {
  for (const Reading reading : {Reading::whole, Reading::in_pieces}) {
    EXPECT_EQ(largest_allocation_reading(hand_built(0xFFFFFFFF, {}), reading), 0u);
  }
}

// 1,800 bytes of one-byte entries hold at most 100; the reader reserves no
// more, then runs out of bytes.
TEST(CatalogReadMemory, MaximalCountReservesOnlyWhatTheAreaCanHold) {
  std::vector<std::uint8_t> area;
  for (int i = 0; i < 100; ++i) {
    area.push_back(0x01);
    area.insert(area.end(), 16, 0xD1);
    area.push_back(0x01);
  }
  for (const Reading reading : {Reading::whole, Reading::in_pieces}) {
    EXPECT_LE(largest_allocation_reading(hand_built(0xFFFFFFFF, area), reading),
              100 * sizeof(CatalogEntry));
  }
}

}  // namespace
}  // namespace mirrowpine_manifest
