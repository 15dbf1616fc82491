// NamespaceCatalog's writer, validating reader and lookup by file id.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "catalog/uleb128_inline.hpp"
#include "mirrowpine_manifest/catalog.hpp"

namespace mirrowpine_manifest {
namespace {

constexpr std::size_t kDigestLen = 16;
// The longest entry encoding: a 5-byte delta, the digest, a 10-byte size.
constexpr std::size_t kMaxEntryLen = 5 + kDigestLen + detail::MAX_ULEB128_LEN;
// The shortest entry encoding: a 1-byte delta, the digest, a 1-byte size.
constexpr std::size_t kMinEntryLen = 1 + kDigestLen + 1;
// Room reserved per entry up front; typical entries (small deltas, sizes below
// 2^35) take 22 bytes, so the body is built without reallocating.
constexpr std::size_t kReservedEntryLen = 24;

std::uint32_t load_le32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::unexpected<CatalogError> fail(auto variant) {
  return std::unexpected(CatalogError{variant});
}

// Precondition: `body` is empty.  The reserved fields are written as zero.
void put_header(std::vector<std::uint8_t>& body, std::uint8_t flags, std::size_t count) {
  body.resize(CATALOG_HEADER_LEN);
  std::uint8_t* const header = body.data();
  std::memcpy(header, CATALOG_MAGIC.data(), CATALOG_MAGIC.size());
  header[4] = CATALOG_VERSION;
  header[5] = flags;
  const auto count_bytes = detail::le32_bytes(static_cast<std::uint32_t>(count));
  std::memcpy(header + 8, count_bytes.data(), count_bytes.size());
}

// Appends one entry.  Growing by the longest encoding and trimming back keeps
// the per-entry work to plain stores; the capacity reserved up front absorbs it.
void append_entry(std::vector<std::uint8_t>& body, const CatalogEntry& entry,
                  std::uint32_t previous_id) {
  const std::size_t used = body.size();
  body.resize(used + kMaxEntryLen);
  std::uint8_t* out = body.data() + used;
  out = detail::put_uleb128(out, entry.file_id - previous_id);
  std::memcpy(out, entry.sha256_truncated.data(), kDigestLen);
  out = detail::put_uleb128(out + kDigestLen, entry.size);
  body.resize(static_cast<std::size_t>(out - body.data()));
}

// Checks every framing field and the CRC, in the order that decides which
// error a damaged file reports.
std::expected<void, CatalogError> check_frame(std::span<const std::uint8_t> bytes) {
  const std::size_t length = bytes.size();
  if (length < CATALOG_HEADER_LEN + CATALOG_TRAILER_LEN) {
    return fail(CatalogError::Truncated{length});
  }
  if (!std::equal(CATALOG_MAGIC.begin(), CATALOG_MAGIC.end(), bytes.begin())) {
    return fail(CatalogError::BadMagic{});
  }
  if (bytes[4] != CATALOG_VERSION) return fail(CatalogError::UnsupportedVersion{bytes[4]});
  const std::uint8_t flags = bytes[5];
  if ((flags & ~CATALOG_FLAG_FULL_SHA256) != 0) {
    return fail(CatalogError::UnknownFlags{static_cast<std::uint8_t>(flags & 0xFE)});
  }
  if (flags == CATALOG_FLAG_FULL_SHA256) return fail(CatalogError::UnknownFlags{flags});
  if (!std::equal(CATALOG_TRAILING_MAGIC.begin(), CATALOG_TRAILING_MAGIC.end(),
                  bytes.end() - 4)) {
    return fail(CatalogError::BadTrailingMagic{});
  }
  const std::uint32_t expected = load_le32(bytes.data() + length - CATALOG_TRAILER_LEN);
  const std::uint32_t got = crc32_ieee(bytes.first(length - CATALOG_TRAILER_LEN));
  if (expected != got) return fail(CatalogError::CrcMismatch{expected, got});
  return {};
}

// Decodes `declared` entries from `area`, which must hold exactly them.
// Precondition: the frame around `area` has been checked.
std::expected<std::vector<CatalogEntry>, CatalogError> decode_entries(
    std::span<const std::uint8_t> area, std::uint32_t declared) {
  const std::uint8_t* const begin = area.data();
  const std::uint8_t* const end = begin + area.size();
  const auto file_offset = [begin](const std::uint8_t* at) {
    return static_cast<std::uint64_t>(CATALOG_HEADER_LEN + static_cast<std::size_t>(at - begin));
  };
  const auto overflow = [&] {
    return fail(CatalogError::EntryCountOverflow{declared, area.size()});
  };

  std::vector<CatalogEntry> entries;
  // The declared count is not trusted: no more than the area can hold.
  entries.reserve(std::min<std::size_t>(declared, area.size() / kMinEntryLen));
  const std::uint8_t* in = begin;
  std::uint64_t previous_id = 0;
  for (std::uint32_t index = 0; index < declared; ++index) {
    CatalogEntry entry;
    std::uint64_t delta = 0;
    const std::uint8_t* after = detail::get_uleb128(in, end, delta);
    if (after == nullptr) return fail(CatalogError::Truncated{file_offset(in)});
    const std::uint64_t file_id = previous_id + (delta & 0xFFFFFFFFu);
    if (file_id > 0xFFFFFFFFu) return overflow();
    in = after;
    if (static_cast<std::size_t>(end - in) < kDigestLen) {
      return fail(CatalogError::Truncated{file_offset(in)});
    }
    std::memcpy(entry.sha256_truncated.data(), in, kDigestLen);
    in += kDigestLen;
    after = detail::get_uleb128(in, end, entry.size);
    if (after == nullptr) return fail(CatalogError::Truncated{file_offset(in)});
    in = after;
    entry.file_id = static_cast<std::uint32_t>(file_id);
    entries.push_back(entry);
    previous_id = file_id;
  }
  if (in != end) return overflow();
  return entries;
}

}  // namespace

namespace detail {

std::vector<std::uint8_t> encode_catalog_body(const NamespaceCatalog& catalog) {
  const std::size_t count = catalog.entries.size();
  if (count > 0 && (catalog.flags & CATALOG_FLAG_FULL_SHA256) != 0) {
    throw ContractViolation("CATALOG_FLAG_FULL_SHA256 not supported in obj 3 codec");
  }
  std::vector<std::uint8_t> body;
  // The trailer's room too, so a vector sink can take the body as it is.
  body.reserve(CATALOG_HEADER_LEN + kReservedEntryLen * count + CATALOG_TRAILER_LEN);
  put_header(body, catalog.flags, count);
  std::uint32_t previous_id = 0;
  for (const CatalogEntry& entry : catalog.entries) {
    if (entry.file_id < previous_id) {
      throw ContractViolation("entries must be sorted ascending by file_id");
    }
    append_entry(body, entry, previous_id);
    previous_id = entry.file_id;
  }
  return body;
}

}  // namespace detail

std::expected<NamespaceCatalog, CatalogError> NamespaceCatalog::read_from(
    std::span<const std::uint8_t> bytes, std::string_view namespace_) {
  if (auto framed = check_frame(bytes); !framed) return std::unexpected(framed.error());
  const std::uint32_t declared = load_le32(bytes.data() + 8);
  const auto area = bytes.subspan(CATALOG_HEADER_LEN,
                                  bytes.size() - CATALOG_HEADER_LEN - CATALOG_TRAILER_LEN);
  auto entries = decode_entries(area, declared);
  if (!entries) return std::unexpected(entries.error());
  return NamespaceCatalog{std::string(namespace_), 0, std::move(*entries)};
}

// Binary search that keeps the last entry not above `file_id`; the choice of
// half is a conditional move, and the two possible next probes are prefetched,
// so a lookup in a large catalog waits on memory rather than on mispredictions.
const CatalogEntry* NamespaceCatalog::lookup(std::uint32_t file_id) const {
  if (entries.empty()) return nullptr;
  const CatalogEntry* base = entries.data();
  std::size_t span = entries.size();
  while (span > 1) {
    const std::size_t half = span / 2;
    const std::size_t next_half = (span - half) / 2;
    __builtin_prefetch(base + next_half);
    __builtin_prefetch(base + half + next_half);
    base = base[half].file_id <= file_id ? base + half : base;
    span -= half;
  }
  return base->file_id == file_id ? base : nullptr;
}

}  // namespace mirrowpine_manifest
