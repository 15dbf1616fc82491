// CatalogDecoder: the catalog reader's frame checks and entry grammar, over
// bytes that arrive in pieces.
//
// A file of length L is the header [0, 16), the entry area [16, L - 8) and the
// trailer [L - 8, L).  Each piece is cut along those bounds: header and area
// bytes go through the CRC, header and trailer bytes are kept, area bytes are
// decoded as they come.  An entry's outcome (decoded, or which error at which
// offset) depends only on its first MAX_ENTRY_LEN bytes, or on fewer when the
// area ends sooner; so an entry cut by the end of a piece is decoded once
// that many bytes are carried over, or at the end of the area, and the result
// does not depend on where the pieces were cut.
#include "mirrowpine_manifest/catalog_decoder.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "catalog/crc32_running.hpp"
#include "catalog/uleb128_inline.hpp"

namespace mirrowpine_manifest {
namespace {

// The shortest entry: a 1-byte delta, the digest, a 1-byte size.
constexpr std::size_t kMinEntryLen = 1 + CATALOG_DIGEST_LEN + 1;
static_assert(CatalogDecoder::MAX_ENTRY_LEN == 2 * detail::MAX_ULEB128_LEN + CATALOG_DIGEST_LEN);
constexpr std::uint64_t kFrameLen = CATALOG_HEADER_LEN + CATALOG_TRAILER_LEN;

std::uint32_t load_le32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// The header's first problem, in the order that decides which one a file
// with several reports.
std::optional<CatalogError> header_problem(
    const std::array<std::uint8_t, CATALOG_HEADER_LEN>& header) {
  if (!std::equal(CATALOG_MAGIC.begin(), CATALOG_MAGIC.end(), header.begin())) {
    return CatalogError{CatalogError::BadMagic{}};
  }
  if (header[4] != CATALOG_VERSION) {
    return CatalogError{CatalogError::UnsupportedVersion{header[4]}};
  }
  const std::uint8_t flags = header[5];
  if ((flags & ~CATALOG_FLAG_FULL_SHA256) != 0) {
    return CatalogError{CatalogError::UnknownFlags{static_cast<std::uint8_t>(flags & 0xFE)}};
  }
  if (flags == CATALOG_FLAG_FULL_SHA256) return CatalogError{CatalogError::UnknownFlags{flags}};
  return std::nullopt;
}

// The trailer's first problem, given the CRC computed over header and area.
std::optional<CatalogError> trailer_problem(
    const std::array<std::uint8_t, CATALOG_TRAILER_LEN>& trailer, std::uint32_t got) {
  if (!std::equal(CATALOG_TRAILING_MAGIC.begin(), CATALOG_TRAILING_MAGIC.end(),
                  trailer.begin() + 4)) {
    return CatalogError{CatalogError::BadTrailingMagic{}};
  }
  const std::uint32_t expected = load_le32(trailer.data());
  if (expected != got) return CatalogError{CatalogError::CrcMismatch{expected, got}};
  return std::nullopt;
}

// The part of `piece`, which starts at file offset `start`, that lies in the
// file's range [from, to).
std::span<const std::uint8_t> part_within(std::span<const std::uint8_t> piece,
                                          std::uint64_t start, std::uint64_t from,
                                          std::uint64_t to) {
  const std::uint64_t end = start + piece.size();
  const std::uint64_t first = std::clamp(from, start, end);
  const std::uint64_t last = std::clamp(to, start, end);
  return piece.subspan(static_cast<std::size_t>(first - start),
                       static_cast<std::size_t>(last - first));
}

}  // namespace

CatalogDecoder::CatalogDecoder(std::uint64_t length)
    : length_(length), crc_state_(detail::CRC32_START) {
  if (length < kFrameLen) frame_error_ = CatalogError{CatalogError::Truncated{length}};
}

void CatalogDecoder::feed(std::span<const std::uint8_t> piece) {
  if (piece.size() > length_ - fed_) {
    throw ContractViolation("catalog bytes fed beyond the length the decoder was given");
  }
  const std::uint64_t start = fed_;
  fed_ += piece.size();
  if (frame_error_) return;
  const std::uint64_t area_end = length_ - CATALOG_TRAILER_LEN;
  if (start < CATALOG_HEADER_LEN) {
    take_header_bytes(part_within(piece, start, 0, CATALOG_HEADER_LEN), start);
    if (frame_error_) return;
  }
  const auto area = part_within(piece, start, CATALOG_HEADER_LEN, area_end);
  if (!area.empty()) take_area_bytes(area, std::max<std::uint64_t>(start, CATALOG_HEADER_LEN));
  if (fed_ > area_end) {
    take_trailer_bytes(part_within(piece, start, area_end, length_),
                       std::max(start, area_end) - area_end);
  }
}

void CatalogDecoder::take_header_bytes(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  crc_state_ = detail::crc32_update(crc_state_, bytes);
  std::copy(bytes.begin(), bytes.end(), header_.begin() + static_cast<std::ptrdiff_t>(offset));
  if (offset + bytes.size() < CATALOG_HEADER_LEN) return;
  frame_error_ = header_problem(header_);
  if (frame_error_) return;
  declared_ = load_le32(header_.data() + 8);
  // The declared count is not trusted: no more than the area can hold.
  entries_.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>(declared_, (length_ - kFrameLen) / kMinEntryLen)));
}

void CatalogDecoder::take_area_bytes(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  crc_state_ = detail::crc32_update(crc_state_, bytes);
  if (entry_error_) return;
  const std::size_t carried = carry_len_ > 0 ? continue_carried_entry(bytes, offset) : 0;
  if (entry_error_ || carry_len_ > 0) return;
  const auto rest = bytes.subspan(carried);
  const std::size_t decoded = decode(rest, offset + carried, false);
  if (entry_error_) return;
  // Fewer than MAX_ENTRY_LEN bytes: an entry cut by the end of the piece.
  std::copy(rest.begin() + static_cast<std::ptrdiff_t>(decoded), rest.end(), carry_.begin());
  carry_len_ = rest.size() - decoded;
}

std::size_t CatalogDecoder::continue_carried_entry(std::span<const std::uint8_t> bytes,
                                                   std::uint64_t offset) {
  std::size_t used = 0;
  while (carry_len_ > 0 && used < bytes.size()) {
    const std::size_t held = carry_len_;
    const std::size_t taken = std::min(MAX_ENTRY_LEN - held, bytes.size() - used);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(used), taken, carry_.begin() + held);
    carry_len_ += taken;
    if (carry_len_ < MAX_ENTRY_LEN) return used + taken;
    // A full carry decides at least its first entry, so `decoded` > 0.
    const std::size_t decoded = decode(carry_, offset + used - held, false);
    if (entry_error_) return bytes.size();
    if (decoded >= held) {
      // What is left of the carry is still in `bytes`: go on from there.
      carry_len_ = 0;
      return used + (decoded - held);
    }
    std::copy(carry_.begin() + static_cast<std::ptrdiff_t>(decoded), carry_.end(), carry_.begin());
    carry_len_ = MAX_ENTRY_LEN - decoded;
    used += taken;
  }
  return used;
}

void CatalogDecoder::take_trailer_bytes(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  std::copy(bytes.begin(), bytes.end(), trailer_.begin() + static_cast<std::ptrdiff_t>(offset));
}

std::size_t CatalogDecoder::decode(std::span<const std::uint8_t> bytes, std::uint64_t offset,
                                   bool final) {
  const std::uint8_t* const begin = bytes.data();
  const std::uint8_t* const end = begin + bytes.size();
  const std::uint8_t* in = begin;
  std::uint64_t previous_id = previous_id_;
  const std::uint32_t declared = declared_;
  std::size_t index = entries_.size();
  // An entry that failed for want of bytes waits for more unless the area
  // ends here or enough bytes were there to decide it; else its field at
  // `field` is truncated.
  const auto stop = [&](const std::uint8_t* entry, const std::uint8_t* field) {
    if (final || static_cast<std::size_t>(end - entry) >= MAX_ENTRY_LEN) {
      entry_error_ = CatalogError{
          CatalogError::Truncated{offset + static_cast<std::uint64_t>(field - begin)}};
    }
    previous_id_ = static_cast<std::uint32_t>(previous_id);
    return static_cast<std::size_t>(entry - begin);
  };
  const auto overflow = [&] {
    entry_error_ = CatalogError{CatalogError::EntryCountOverflow{declared, length_ - kFrameLen}};
    return bytes.size();
  };

  for (; index < declared; ++index) {
    const std::uint8_t* const entry_start = in;
    CatalogEntry entry;
    std::uint64_t delta = 0;
    const std::uint8_t* after = detail::get_uleb128(in, end, delta);
    if (after == nullptr) return stop(entry_start, in);
    const std::uint64_t file_id = previous_id + (delta & 0xFFFFFFFFu);
    if (file_id > 0xFFFFFFFFu) return overflow();
    in = after;
    if (static_cast<std::size_t>(end - in) < CATALOG_DIGEST_LEN) return stop(entry_start, in);
    std::memcpy(entry.sha256_truncated.data(), in, CATALOG_DIGEST_LEN);
    in += CATALOG_DIGEST_LEN;
    after = detail::get_uleb128(in, end, entry.size);
    if (after == nullptr) return stop(entry_start, in);
    in = after;
    entry.file_id = static_cast<std::uint32_t>(file_id);
    entries_.push_back(entry);
    previous_id = file_id;
  }
  // Every declared entry is decoded: any byte left in the area is one too many.
  if (in != end) return overflow();
  previous_id_ = static_cast<std::uint32_t>(previous_id);
  return bytes.size();
}

std::expected<NamespaceCatalog, CatalogError> CatalogDecoder::finish(
    std::string_view namespace_) && {
  if (fed_ != length_) {
    throw ContractViolation("catalog decoder finished before the length it was given was fed");
  }
  if (frame_error_) return std::unexpected(std::move(*frame_error_));
  if (auto problem = trailer_problem(trailer_, detail::crc32_value(crc_state_))) {
    return std::unexpected(std::move(*problem));
  }
  // The entry the last piece cut short, or none: the area ends here.
  if (!entry_error_) {
    decode(std::span(carry_).first(carry_len_), length_ - CATALOG_TRAILER_LEN - carry_len_, true);
  }
  if (entry_error_) return std::unexpected(std::move(*entry_error_));
  return NamespaceCatalog{std::string(namespace_), 0, std::move(entries_)};
}

}  // namespace mirrowpine_manifest
