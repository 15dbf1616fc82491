// The catalog's CRC-32 computed over bytes that arrive in pieces.  crc32_ieee
// is CRC32_START, one crc32_update over all the bytes, then crc32_value.
#pragma once

#include <cstdint>
#include <span>

namespace mirrowpine_manifest::detail {

inline constexpr std::uint32_t CRC32_START = 0xFFFFFFFFu;

// The register after `bytes` have passed through it, from `state`.
[[nodiscard]] std::uint32_t crc32_update(std::uint32_t state, std::span<const std::uint8_t> bytes);

// The CRC of the bytes that brought the register to `state`.
[[nodiscard]] inline std::uint32_t crc32_value(std::uint32_t state) { return state ^ 0xFFFFFFFFu; }

}  // namespace mirrowpine_manifest::detail
