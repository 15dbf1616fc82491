// Giving fuzzed catalog bytes the trailer a writer would: without it almost
// every mutation stops at the CRC check and never reaches the entry decoder.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "mirrowpine_manifest/catalog.hpp"

namespace mirrowpine_manifest::fuzz {

// The bytes with a correct CRC and trailing magic, when they are long enough
// to have a trailer; otherwise as they are.
inline std::vector<std::uint8_t> with_correct_trailer(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> fixed(bytes.begin(), bytes.end());
  if (fixed.size() < CATALOG_HEADER_LEN + CATALOG_TRAILER_LEN) return fixed;
  const std::size_t crc_at = fixed.size() - CATALOG_TRAILER_LEN;
  const auto crc = detail::le32_bytes(crc32_ieee(std::span(fixed).first(crc_at)));
  std::copy(crc.begin(), crc.end(), fixed.begin() + static_cast<std::ptrdiff_t>(crc_at));
  std::copy(CATALOG_TRAILING_MAGIC.begin(), CATALOG_TRAILING_MAGIC.end(),
            fixed.begin() + static_cast<std::ptrdiff_t>(crc_at + 4));
  return fixed;
}

}  // namespace mirrowpine_manifest::fuzz
