// Unsigned LEB128 on raw byte pointers, for the catalog encoder and decoder's
// per-entry loops.  The public write_uleb128 and read_uleb128 wrap these.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mirrowpine_manifest::detail {

// The longest unsigned LEB128 form of a 64-bit value.
inline constexpr std::size_t MAX_ULEB128_LEN = 10;

// Writes the minimal form of `value` at `out`, which must have room for
// MAX_ULEB128_LEN bytes; returns the position after the last byte written.
inline std::uint8_t* put_uleb128(std::uint8_t* out, std::uint64_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<std::uint8_t>(value);
  return out;
}

// Decodes a number in [`in`, `end`) into `value` and returns the position after
// it, or nullptr (with `value` unspecified) when the bytes end before the
// number does or its tenth byte has the high bit set.  Byte k adds its low
// 7 bits at bit 7k; of a tenth byte only the lowest bit survives, as bit 63.
inline const std::uint8_t* get_uleb128(const std::uint8_t* in, const std::uint8_t* end,
                                       std::uint64_t& value) {
  if (in != end && *in < 0x80) {
    value = *in;
    return in + 1;
  }
  std::uint64_t result = 0;
  for (unsigned shift = 0; shift < 7 * MAX_ULEB128_LEN; shift += 7) {
    if (in == end) return nullptr;
    const std::uint8_t byte = *in++;
    result |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if (byte < 0x80) {
      value = result;
      return in;
    }
  }
  return nullptr;
}

}  // namespace mirrowpine_manifest::detail
