// Catalog fixtures shared by the catalog tests: entries shaped like the
// format's worked examples, and hand-built files with a correct CRC.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "mirrowpine_manifest/catalog.hpp"

namespace mirrowpine_manifest::testing {

inline constexpr std::uint32_t kFirstExampleId = 0x01000000;

// Size 127 × id + 1; digest bytes: the id little-endian, the id big-endian,
// then eight zero bytes.
inline CatalogEntry example_entry(std::uint32_t file_id) {
  CatalogEntry entry;
  entry.file_id = file_id;
  for (int i = 0; i < 4; ++i) {
    entry.sha256_truncated[i] = static_cast<std::uint8_t>(file_id >> (8 * i));
    entry.sha256_truncated[7 - i] = static_cast<std::uint8_t>(file_id >> (8 * i));
  }
  entry.size = 127ull * file_id + 1;
  return entry;
}

// `count` example entries with file ids running on from 0x01000000.
inline NamespaceCatalog example_catalog(std::size_t count) {
  NamespaceCatalog catalog{"vyl/portal", 0, {}};
  for (std::size_t i = 0; i < count; ++i) {
    catalog.entries.push_back(example_entry(kFirstExampleId + static_cast<std::uint32_t>(i)));
  }
  return catalog;
}

inline std::vector<std::uint8_t> encode(const NamespaceCatalog& catalog) {
  std::vector<std::uint8_t> bytes;
  EXPECT_TRUE(catalog.write_to(bytes).has_value());
  return bytes;
}

// Recomputes the trailer's CRC over everything before it, so a deliberately
// malformed file gets past the frame checks.
inline void fix_crc(std::vector<std::uint8_t>& file) {
  const std::size_t crc_at = file.size() - CATALOG_TRAILER_LEN;
  const auto crc = detail::le32_bytes(crc32_ieee(std::span(file).first(crc_at)));
  std::copy(crc.begin(), crc.end(), file.begin() + static_cast<std::ptrdiff_t>(crc_at));
}

// A file with a valid frame and CRC around an arbitrary entry area.
inline std::vector<std::uint8_t> hand_built(std::uint32_t declared_count,
                                            const std::vector<std::uint8_t>& area) {
  std::vector<std::uint8_t> file = {'M', 'W', 'N', 'S', 1, 0, 0, 0};
  const auto count = detail::le32_bytes(declared_count);
  file.insert(file.end(), count.begin(), count.end());
  file.insert(file.end(), 4, 0);
  file.insert(file.end(), area.begin(), area.end());
  file.insert(file.end(), 4, 0);
  file.insert(file.end(), CATALOG_TRAILING_MAGIC.begin(), CATALOG_TRAILING_MAGIC.end());
  fix_crc(file);
  return file;
}

// `n` copies of `byte`, for building entry areas.
inline std::vector<std::uint8_t> repeated(std::size_t n, std::uint8_t byte) {
  return std::vector<std::uint8_t>(n, byte);
}

inline std::vector<std::uint8_t> concat(
    std::initializer_list<std::vector<std::uint8_t>> pieces) {
  std::vector<std::uint8_t> out;
  for (const auto& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

}  // namespace mirrowpine_manifest::testing
