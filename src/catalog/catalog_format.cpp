// The catalog file's two encodings: the CRC-32 that guards it and the unsigned
// LEB128 numbers that carry its file-id deltas and sizes.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "catalog/crc32_running.hpp"
#include "catalog/uleb128_inline.hpp"
#include "mirrowpine_manifest/catalog.hpp"

namespace mirrowpine_manifest {

namespace detail {

// Bit by bit, without a table: each step shifts the register right and folds
// in the reflected polynomial when the bit shifted out was set.  The selection
// compiles to a conditional move, so the loop has no data-dependent branches.
std::uint32_t crc32_update(std::uint32_t state, std::span<const std::uint8_t> bytes) {
  constexpr std::uint32_t kReflectedPolynomial = 0xEDB88320u;
  std::uint32_t crc = state;
  for (const std::uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ ((crc & 1u) != 0 ? kReflectedPolynomial : 0u);
    }
  }
  return crc;
}

}  // namespace detail

std::uint32_t crc32_ieee(std::span<const std::uint8_t> bytes) {
  return detail::crc32_value(detail::crc32_update(detail::CRC32_START, bytes));
}

void write_uleb128(std::vector<std::uint8_t>& buffer, std::uint64_t value) {
  std::uint8_t encoded[detail::MAX_ULEB128_LEN];
  std::uint8_t* const encoded_end = detail::put_uleb128(encoded, value);
  buffer.insert(buffer.end(), encoded, encoded_end);
}

std::optional<std::uint64_t> read_uleb128(std::span<const std::uint8_t> bytes,
                                          std::size_t& position) {
  if (position >= bytes.size()) return std::nullopt;
  const std::uint8_t* begin = bytes.data() + position;
  std::uint64_t value = 0;
  const std::uint8_t* after = detail::get_uleb128(begin, bytes.data() + bytes.size(), value);
  if (after == nullptr) return std::nullopt;
  position += static_cast<std::size_t>(after - begin);
  return value;
}

}  // namespace mirrowpine_manifest
