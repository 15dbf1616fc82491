// NamespaceCatalog's writer, its reader (CatalogDecoder on the whole file) and
// lookup by file id.
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <utility>
#include <span>
#include <string_view>
#include <vector>

#include "catalog/uleb128_inline.hpp"
#include "mirrowpine_manifest/catalog.hpp"
#include "mirrowpine_manifest/catalog_decoder.hpp"

namespace mirrowpine_manifest {
namespace {

// The longest entry encoding: a 5-byte delta, the digest, a 10-byte size.
constexpr std::size_t kMaxEntryLen = 5 + CATALOG_DIGEST_LEN + detail::MAX_ULEB128_LEN;
// Room reserved per entry up front; typical entries (small deltas, sizes below
// 2^35) take 22 bytes, so the body is built without reallocating.
constexpr std::size_t kReservedEntryLen = 24;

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
  std::memcpy(out, entry.sha256_truncated.data(), CATALOG_DIGEST_LEN);
  out = detail::put_uleb128(out + CATALOG_DIGEST_LEN, entry.size);
  body.resize(static_cast<std::size_t>(out - body.data()));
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

// The decoder fed the whole file as one piece: one mechanism for both.
std::expected<NamespaceCatalog, CatalogError> NamespaceCatalog::read_from(
    std::span<const std::uint8_t> bytes, std::string_view namespace_) {
  CatalogDecoder decoder(bytes.size());
  decoder.feed(bytes);
  return std::move(decoder).finish(namespace_);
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
