// NamespaceCatalog on arbitrary bytes, two ways.
//  - read_from: a refused file gives an error whose payload fits the file; an
//    accepted one writes back (same namespace) to no more bytes than it came
//    in, and those read back to an equal catalog.  The bytes are read as they
//    are and again with a correct trailer (CRC and magic), so that mutations
//    reach the entry decoder instead of stopping at the CRC.
//  - a catalog built from the bytes (28 per entry: file id, digest, size),
//    sorted by file id: it writes to exactly its minimal encoding and reads
//    back equal; out of order, or flagged with full digests, it is refused
//    before the sink is touched.
// Every catalog met is also searched: lookup finds the last entry of each id
// and nothing for ids in the gaps.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "catalog_trailer.hpp"
#include "fuzz_check.hpp"
#include "mirrowpine_manifest/catalog.hpp"

namespace mirrowpine_manifest::fuzz {
namespace {

constexpr std::string_view kNamespace = "vyl/portal";
constexpr std::size_t kCarvedEntryLen = 4 + 16 + 8;

std::uint64_t load_le(const std::uint8_t* bytes, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  return value;
}

std::size_t uleb128_length(std::uint64_t value) {
  std::size_t length = 1;
  for (; value >= 0x80; value >>= 7) ++length;
  return length;
}

void check_error_payload(std::span<const std::uint8_t> bytes, const CatalogError& error) {
  const std::size_t length = bytes.size();
  const std::string shown = error.to_string();
  if (const auto* truncated = std::get_if<CatalogError::Truncated>(&error.value)) {
    check(length < 24 ? truncated->at == length
                      : truncated->at >= CATALOG_HEADER_LEN && truncated->at <= length - 8,
          "Truncated names the length or an offset within the entry area", shown);
  } else if (const auto* overflow = std::get_if<CatalogError::EntryCountOverflow>(&error.value)) {
    check(length >= 24 && overflow->available == length - 24 &&
              overflow->declared == load_le(bytes.data() + 8, 4),
          "EntryCountOverflow names the declared count and the entry area's length", shown);
  } else if (const auto* crc = std::get_if<CatalogError::CrcMismatch>(&error.value)) {
    check(crc->expected != crc->got, "a CRC mismatch has two different CRCs", shown);
  }
}

void check_lookup(const NamespaceCatalog& catalog) {
  const std::vector<CatalogEntry>& entries = catalog.entries;
  if (entries.empty() || entries.front().file_id > 0) {
    check(catalog.lookup(0) == nullptr, "lookup finds nothing below the first id");
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::uint32_t id = entries[i].file_id;
    const bool last_of_id = i + 1 == entries.size() || entries[i + 1].file_id != id;
    if (!last_of_id) continue;
    check(catalog.lookup(id) == &entries[i], "lookup finds the last entry of an id");
    const bool gap_after = id != 0xFFFFFFFFu &&
                           (i + 1 == entries.size() || entries[i + 1].file_id != id + 1);
    if (gap_after) check(catalog.lookup(id + 1) == nullptr, "lookup finds nothing in a gap");
  }
}

std::vector<std::uint8_t> write(const NamespaceCatalog& catalog) {
  std::vector<std::uint8_t> bytes;
  try {
    check(catalog.write_to(bytes).has_value(), "writing to a byte vector never fails");
  } catch (const ContractViolation& violation) {
    property_failed("a sorted catalog without flags writes", violation.what(),
                    std::source_location::current());
  }
  return bytes;
}

void check_reads_back(const NamespaceCatalog& catalog, const std::vector<std::uint8_t>& bytes) {
  const auto reread = NamespaceCatalog::read_from(bytes, catalog.namespace_);
  check(reread.has_value(), "a written catalog reads back",
        reread ? std::string() : reread.error().to_string());
  check(*reread == catalog, "a written catalog reads back equal", catalog.to_string());
}

void check_read(std::span<const std::uint8_t> bytes) {
  const auto catalog = NamespaceCatalog::read_from(bytes, kNamespace);
  if (!catalog) {
    check_error_payload(bytes, catalog.error());
    return;
  }
  check(catalog->namespace_ == kNamespace && catalog->flags == 0,
        "a read catalog has the caller's namespace and no flags");
  const std::vector<std::uint8_t> written = write(*catalog);
  check(written.size() <= bytes.size(), "the written form is never longer than one read");
  check_reads_back(*catalog, written);
  check_lookup(*catalog);
}

// Expects write_to to stop with a contract violation and leave the sink as it was.
void check_refused(const NamespaceCatalog& catalog, std::string_view property) {
  std::vector<std::uint8_t> sink = {0x42};
  bool refused = false;
  try {
    static_cast<void>(catalog.write_to(sink));
  } catch (const ContractViolation&) {
    refused = true;
  }
  check(refused && sink == std::vector<std::uint8_t>{0x42}, property);
}

// Entries of 28 bytes each (file id, digest, size, little-endian), sorted by
// file id with equal ids in input order.
NamespaceCatalog carved_catalog(std::span<const std::uint8_t> bytes) {
  std::vector<CatalogEntry> carved;
  for (std::size_t at = 0; bytes.size() - at >= kCarvedEntryLen; at += kCarvedEntryLen) {
    CatalogEntry entry;
    entry.file_id = static_cast<std::uint32_t>(load_le(bytes.data() + at, 4));
    std::copy_n(bytes.data() + at + 4, 16, entry.sha256_truncated.begin());
    entry.size = load_le(bytes.data() + at + 20, 8);
    carved.push_back(entry);
  }
  std::vector<std::size_t> order(carved.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return carved[a].file_id != carved[b].file_id ? carved[a].file_id < carved[b].file_id : a < b;
  });
  NamespaceCatalog catalog{std::string(kNamespace), 0, {}};
  for (const std::size_t i : order) catalog.entries.push_back(carved[i]);
  return catalog;
}

// Precondition: entries sorted by file id.
std::size_t minimal_encoding_length(const NamespaceCatalog& catalog) {
  std::size_t length = CATALOG_HEADER_LEN + CATALOG_TRAILER_LEN;
  std::uint32_t previous_id = 0;
  for (const CatalogEntry& entry : catalog.entries) {
    length += uleb128_length(entry.file_id - previous_id) + 16 + uleb128_length(entry.size);
    previous_id = entry.file_id;
  }
  return length;
}

void check_built(std::span<const std::uint8_t> bytes) {
  const NamespaceCatalog catalog = carved_catalog(bytes);
  const std::vector<std::uint8_t> written = write(catalog);
  check(written.size() == minimal_encoding_length(catalog),
        "a catalog writes to its minimal encoding");
  check_reads_back(catalog, written);
  check_lookup(catalog);

  if (catalog.entries.empty()) return;
  NamespaceCatalog flagged = catalog;
  flagged.flags = CATALOG_FLAG_FULL_SHA256;
  check_refused(flagged, "full-digest flag on a non-empty catalog is refused, sink untouched");
  if (catalog.entries.front().file_id != catalog.entries.back().file_id) {
    NamespaceCatalog reversed = catalog;
    std::reverse(reversed.entries.begin(), reversed.entries.end());
    check_refused(reversed, "entries out of order are refused, sink untouched");
  }
}

}  // namespace
}  // namespace mirrowpine_manifest::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirrowpine_manifest::fuzz;
  const std::span<const std::uint8_t> bytes(data, size);
  check_read(bytes);
  check_read(with_correct_trailer(bytes));
  check_built(bytes);
  return 0;
}
