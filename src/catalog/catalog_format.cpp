// The catalog file's two encodings: the CRC-32 that guards it and the unsigned
// LEB128 numbers that carry its file-id deltas and sizes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "catalog/crc32_running.hpp"
#include "catalog/uleb128_inline.hpp"
#include "mirrowpine_manifest/catalog.hpp"

namespace mirrowpine_manifest {

namespace detail {

namespace {

constexpr std::uint32_t kReflectedPolynomial = 0xEDB88320u;

// Slicing by eight: kTables[0][b] is the CRC register after the byte b, and
// kTables[k][b] that after b followed by k zero bytes, so eight bytes are
// folded in with eight lookups.
constexpr std::array<std::array<std::uint32_t, 256>, 8> make_tables() {
  std::array<std::array<std::uint32_t, 256>, 8> tables{};
  for (std::uint32_t byte = 0; byte < 256; ++byte) {
    std::uint32_t crc = byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1u) != 0 ? kReflectedPolynomial : 0u);
    tables[0][byte] = crc;
  }
  for (std::size_t k = 1; k < tables.size(); ++k) {
    for (std::size_t byte = 0; byte < 256; ++byte) {
      const std::uint32_t previous = tables[k - 1][byte];
      tables[k][byte] = (previous >> 8) ^ tables[0][previous & 0xFFu];
    }
  }
  return tables;
}

constexpr auto kTables = make_tables();

}  // namespace

std::uint32_t crc32_update(std::uint32_t state, std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = state;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    const std::uint32_t low = crc ^ (std::uint32_t{bytes[i]} | std::uint32_t{bytes[i + 1]} << 8 |
                                     std::uint32_t{bytes[i + 2]} << 16 |
                                     std::uint32_t{bytes[i + 3]} << 24);
    crc = kTables[7][low & 0xFFu] ^ kTables[6][(low >> 8) & 0xFFu] ^
          kTables[5][(low >> 16) & 0xFFu] ^ kTables[4][low >> 24] ^ kTables[3][bytes[i + 4]] ^
          kTables[2][bytes[i + 5]] ^ kTables[1][bytes[i + 6]] ^ kTables[0][bytes[i + 7]];
  }
  for (; i < bytes.size(); ++i) crc = (crc >> 8) ^ kTables[0][(crc ^ bytes[i]) & 0xFFu];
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
