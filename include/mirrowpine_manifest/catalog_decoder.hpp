// CatalogDecoder: decodes a catalog file that arrives in pieces, so a caller
// reading it from a file or a socket never holds the whole file.  Its result,
// for any way of cutting the file, is the one NamespaceCatalog::read_from
// gives on the whole bytes (read_from is this decoder fed one piece).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "mirrowpine_manifest/catalog.hpp"

namespace mirrowpine_manifest {

class CatalogDecoder {
 public:
  // The longest entry the decoder examines: a 10-byte delta, the digest and a
  // 10-byte size.  An entry cut between pieces is carried over in this much.
  static constexpr std::size_t MAX_ENTRY_LEN = 36;

  // A decoder for a file of `length` bytes.  Memory for the entries is
  // reserved once the header has arrived, by the header's count but never for
  // more entries than `length` can hold; so `length` must be the true length,
  // not a guess.  Allocates nothing here.
  explicit CatalogDecoder(std::uint64_t length);

  // Takes the next bytes of the file, any number (none included).  Copies
  // nothing of them but the header, the trailer, the digests and at most
  // MAX_ENTRY_LEN bytes of an entry cut at the end of `piece`.  Throws
  // ContractViolation, having taken nothing, when the pieces would run past
  // the length given to the constructor.
  void feed(std::span<const std::uint8_t> piece);

  // The catalog, with a copy of `namespace_` and flags 0, or the error
  // read_from reports for the same bytes: the frame's first problem (length,
  // magic, version, flags, trailing magic, CRC), and only when the frame is
  // sound the first problem among the entries.  Throws ContractViolation when
  // fewer bytes than the length were fed.  Consumes the decoder.
  [[nodiscard]] std::expected<NamespaceCatalog, CatalogError> finish(
      std::string_view namespace_) &&;

 private:
  // Each takes the bytes of the piece within its part of the file; `offset`
  // is where they start: in the header, the file, the trailer.
  void take_header_bytes(std::span<const std::uint8_t> bytes, std::uint64_t offset);
  void take_area_bytes(std::span<const std::uint8_t> bytes, std::uint64_t offset);
  void take_trailer_bytes(std::span<const std::uint8_t> bytes, std::uint64_t offset);
  // Completes the carried entry from `bytes`, which start at file offset
  // `offset`, and decodes what the carry then holds; returns how many of
  // `bytes` it used, all of them when the carry is still not complete.
  std::size_t continue_carried_entry(std::span<const std::uint8_t> bytes, std::uint64_t offset);
  // Decodes entries from `bytes`, which start at file offset `offset`;
  // `final` when they end where the entry area ends.  Returns how many bytes
  // it decoded: all of them, or the start of an entry that the end of
  // `bytes` cut short (only when not `final`).  A damaged entry sets
  // entry_error_ and ends decoding.
  std::size_t decode(std::span<const std::uint8_t> bytes, std::uint64_t offset, bool final);

  std::uint64_t length_;
  std::uint64_t fed_ = 0;
  // Set when the file is too short to frame or its header is refused: the
  // result is decided and the rest of the bytes are only counted.
  std::optional<CatalogError> frame_error_;
  std::optional<CatalogError> entry_error_;  // the first damaged entry
  std::uint32_t crc_state_;
  std::array<std::uint8_t, CATALOG_HEADER_LEN> header_{};
  std::array<std::uint8_t, CATALOG_TRAILER_LEN> trailer_{};
  std::uint32_t declared_ = 0;
  std::uint32_t previous_id_ = 0;
  std::vector<CatalogEntry> entries_;
  std::array<std::uint8_t, MAX_ENTRY_LEN> carry_{};
  std::size_t carry_len_ = 0;
};

}  // namespace mirrowpine_manifest
