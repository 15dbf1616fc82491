// Namespace catalogs: the binary file that maps a namespace's file ids to
// truncated SHA-256 digests and object sizes.
//
// Layout (fixed-width integers little-endian, varints unsigned LEB128):
//   header   16 bytes  "MWNS", version 1, flags, 2 reserved, u32 entry count, 4 reserved
//   entries  per entry: varint file-id delta (from the previous id, first from 0),
//            16 digest bytes, varint size
//   trailer   8 bytes  u32 CRC-32 (IEEE) of header and entries, "SNWM"
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "mirrowpine_manifest/diagnostic.hpp"

namespace mirrowpine_manifest {

inline constexpr std::array<std::uint8_t, 4> CATALOG_MAGIC = {'M', 'W', 'N', 'S'};
inline constexpr std::array<std::uint8_t, 4> CATALOG_TRAILING_MAGIC = {'S', 'N', 'W', 'M'};
inline constexpr std::uint8_t CATALOG_VERSION = 1;
inline constexpr std::uint8_t CATALOG_FLAG_FULL_SHA256 = 0x01;
inline constexpr std::size_t CATALOG_HEADER_LEN = 16;
inline constexpr std::size_t CATALOG_TRAILER_LEN = 8;
// An entry's digest: the first bytes of the object's SHA-256.
inline constexpr std::size_t CATALOG_DIGEST_LEN = 16;

// CRC-32 of IEEE 802.3 (reflected 0xEDB88320, init and final XOR 0xFFFFFFFF).
// Cannot fail.
[[nodiscard]] std::uint32_t crc32_ieee(std::span<const std::uint8_t> bytes);

// Appends the minimal unsigned LEB128 form of `value` (1 to 10 bytes).
void write_uleb128(std::vector<std::uint8_t>& buffer, std::uint64_t value);

// Decodes an unsigned LEB128 number at `position` and moves past it.  Returns
// nullopt, with `position` unchanged, at the end of the bytes, on a number that
// runs past the end, and on one whose tenth byte has its high bit set.
[[nodiscard]] std::optional<std::uint64_t> read_uleb128(std::span<const std::uint8_t> bytes,
                                          std::size_t& position);

struct CatalogEntry {
  std::uint32_t file_id = 0;
  std::array<std::uint8_t, CATALOG_DIGEST_LEN> sha256_truncated{};
  std::uint64_t size = 0;

  bool operator==(const CatalogEntry&) const = default;
  [[nodiscard]] std::string to_string() const;
};

// Why read_from refused a file.  Renders as `Truncated(5)` or
// `CrcMismatch { expected: 1, got: 2 }`.
class CatalogError {
 public:
  struct BadMagic {
    bool operator==(const BadMagic&) const = default;
  };
  struct BadTrailingMagic {
    bool operator==(const BadTrailingMagic&) const = default;
  };
  struct UnsupportedVersion {
    std::uint8_t version = 0;
    bool operator==(const UnsupportedVersion&) const = default;
  };
  struct UnknownFlags {
    std::uint8_t flags = 0;
    bool operator==(const UnknownFlags&) const = default;
  };
  struct CrcMismatch {
    std::uint32_t expected = 0;
    std::uint32_t got = 0;
    bool operator==(const CrcMismatch&) const = default;
  };
  struct EntryCountOverflow {
    std::uint64_t declared = 0;
    std::uint64_t available = 0;
    bool operator==(const EntryCountOverflow&) const = default;
  };
  struct Truncated {
    std::uint64_t at = 0;
    bool operator==(const Truncated&) const = default;
  };

  std::variant<BadMagic, BadTrailingMagic, UnsupportedVersion, UnknownFlags, CrcMismatch,
               EntryCountOverflow, Truncated>
      value;

  bool operator==(const CatalogError&) const = default;
  [[nodiscard]] std::string to_string() const;
};

// A broken precondition of the caller: thrown by write_to before any byte
// reaches the sink, and by CatalogDecoder fed past its length or finished
// before it.
struct ContractViolation : std::logic_error {
  using std::logic_error::logic_error;
};

struct NamespaceCatalog {
  std::string namespace_;  // not stored in the file
  std::uint8_t flags = 0;
  std::vector<CatalogEntry> entries;  // non-decreasing file_id

  // Appends the encoding to `sink`.  A sink is a std::vector<std::uint8_t>
  // (never fails) or anything with
  //   std::expected<void, E> write(std::span<const std::uint8_t>);
  // which receives exactly three writes: header and entries, CRC, trailing
  // magic.  The first failed write ends the operation with its error.
  // Throws ContractViolation, with the sink untouched, when entries are out of
  // file-id order or CATALOG_FLAG_FULL_SHA256 is set on a non-empty catalog.
  template <class Sink>
  [[nodiscard]] auto write_to(Sink& sink) const;

  // Decodes a whole catalog file.  Fails with the first problem of the
  // framing and CRC or, only when they are sound, the first damaged entry, as
  // one CatalogError and no partial catalog (CatalogDecoder gives the same
  // result for the file fed in pieces).  The result holds a copy of
  // `namespace_` and flags 0.  Reads nothing outside `bytes` and reserves
  // memory by their length, never by the entry count the file declares.
  [[nodiscard]] static std::expected<NamespaceCatalog, CatalogError> read_from(
      std::span<const std::uint8_t> bytes, std::string_view namespace_);

  // The entry with `file_id` (the last of equal ids), or nullptr.  Binary
  // search; allocates nothing.
  [[nodiscard]] const CatalogEntry* lookup(std::uint32_t file_id) const;

  bool operator==(const NamespaceCatalog&) const = default;
  [[nodiscard]] std::string to_string() const;
};

namespace detail {

// The header and entry area of `catalog`, without the trailer.  Throws
// ContractViolation on a broken precondition.
[[nodiscard]] std::vector<std::uint8_t> encode_catalog_body(const NamespaceCatalog& catalog);

inline std::array<std::uint8_t, 4> le32_bytes(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

}  // namespace detail

template <class Sink>
auto NamespaceCatalog::write_to(Sink& sink) const {
  std::vector<std::uint8_t> body = detail::encode_catalog_body(*this);
  const std::array<std::uint8_t, 4> crc = detail::le32_bytes(crc32_ieee(body));
  if constexpr (std::is_same_v<Sink, std::vector<std::uint8_t>>) {
    if (sink.empty()) {
      sink = std::move(body);  // the body is reserved with room for the trailer
    } else {
      sink.insert(sink.end(), body.begin(), body.end());
    }
    sink.insert(sink.end(), crc.begin(), crc.end());
    sink.insert(sink.end(), CATALOG_TRAILING_MAGIC.begin(), CATALOG_TRAILING_MAGIC.end());
    return std::expected<void, std::error_code>{};
  } else {
    auto result = sink.write(std::span<const std::uint8_t>(body));
    if (!result) return result;
    result = sink.write(std::span<const std::uint8_t>(crc));
    if (!result) return result;
    return sink.write(std::span<const std::uint8_t>(CATALOG_TRAILING_MAGIC));
  }
}

}  // namespace mirrowpine_manifest
