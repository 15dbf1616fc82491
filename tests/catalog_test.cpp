// NamespaceCatalog: the reader's checks and their order, round trips, the
// writer's preconditions, lookup and the diagnostic text forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "catalog_cases.hpp"
#include "catalog_fixtures.hpp"
#include "mirrowpine_manifest/catalog.hpp"

namespace mirrowpine_manifest {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::concat;
using testing::ReadFailure;
using testing::read_failures;
using testing::uleb;
using testing::encode;
using testing::example_catalog;
using testing::example_entry;
using testing::fix_crc;
using testing::hand_built;
using testing::kFirstExampleId;
using testing::repeated;

TEST(CatalogRead, EachDamageGivesItsErrorInOrder) {
  for (const ReadFailure& c : read_failures()) {
    const auto result = NamespaceCatalog::read_from(c.file, "vyl/portal");
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name << ": got " << result.error();
  }
}

TEST(CatalogRead, EmptyCatalogReadsBackEmptyWithTheGivenNamespace) {
  // The namespace in the result comes from the argument, not from the file's bytes.
  const auto result = NamespaceCatalog::read_from(hand_built(0, {}), "vyl/cell");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, (NamespaceCatalog{"vyl/cell", 0, {}}));
}

TEST(CatalogRead, HundredEntryCatalogReadsBackEqual) {
  const NamespaceCatalog catalog = example_catalog(100);
  const Bytes bytes = encode(catalog);
  // A 16-byte header, 25 bytes for the first entry, 99 times 22 for the rest and an 8-byte
  // trailer. The first entry is longer because its delta is the whole id 0x01000000, which takes
  // four LEB128 bytes, while the later deltas of 1 take one.
  EXPECT_EQ(bytes.size(), 2227u);
  const auto result = NamespaceCatalog::read_from(bytes, "vyl/portal");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, catalog);
}

// Forms a conforming writer never produces but the reader accepts.
TEST(CatalogRead, AcceptsUnusualButValidForms) {
  const Bytes digest = repeated(16, 0xD1);
  // What both hand-built files below must read as: id 5, sixteen digest bytes of 0xD1 and size 7.
  const CatalogEntry id5{5, {0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1,
                             0xD1, 0xD1, 0xD1, 0xD1, 0xD1},
                         7};
  // value() throws when the reader refuses the file, so a refusal fails the test instead of
  // comparing as empty. In the non-minimal case, 0x85 0x80 0x00 holds the 7-bit groups 5, 0 and 0,
  // which is 5, and 0x87 0x00 is 7.
  const auto read = [](const Bytes& file) {
    return NamespaceCatalog::read_from(file, "ns").value().entries;
  };
  // A delta of 2^32 or more counts modulo 2^32.
  EXPECT_EQ(read(hand_built(1, concat({uleb(0x100000005), digest, {0x07}}))),
            std::vector{id5});
  // Non-minimal delta and size.
  EXPECT_EQ(read(hand_built(1, concat({{0x85, 0x80, 0x00}, digest, {0x87, 0x00}}))),
            std::vector{id5});
  // Reserved header bytes are not looked at.
  Bytes reserved = encode(example_catalog(3));
  for (std::size_t at : {6, 7, 12, 13, 14, 15}) reserved[at] = 0xEE;
  // Recomputed after the header edit, so that a stale checksum cannot be what decides the outcome.
  fix_crc(reserved);
  EXPECT_EQ(read(reserved), example_catalog(3).entries);
}

// Builds a catalog that meets the writer's preconditions: ids ascending, equal ids allowed, no
// flags set. The result depends only on the state of `rng`.
NamespaceCatalog random_catalog(std::mt19937_64& rng) {
  // Gives 0 to bound - 1. The bound must not be zero, since it is a divisor.
  const auto below = [&rng](std::uint64_t bound) { return rng() % bound; };
  // Exclusive bounds: 1 gives an empty catalog, 2 gives none or one entry, and 600 gives up to
  // 599.
  const std::size_t count_bounds[] = {1, 2, 20, 600};
  const std::size_t count = below(count_bounds[below(4)]);

  // Id layouts: spread over the whole range, crowded near 0xFFFFFFFF, runs
  // of equal ids, dense from a random start.
  const int layout = static_cast<int>(below(4));
  const std::uint32_t start = static_cast<std::uint32_t>(rng());
  std::vector<std::uint32_t> ids(count);
  for (std::size_t i = 0; i < count; ++i) {
    switch (layout) {
      case 0: ids[i] = static_cast<std::uint32_t>(rng()); break;
      // Stays within 2 * count of the top. With three entries the ids lie between 0xFFFFFFF9 and
      // 0xFFFFFFFF, and repeats can occur.
      case 1: ids[i] = 0xFFFFFFFF - static_cast<std::uint32_t>(below(2 * count + 1)); break;
      // At most four different ids, so more than four entries must contain equal ones.
      case 2: ids[i] = start + static_cast<std::uint32_t>(below(4)); break;
      default: ids[i] = start + static_cast<std::uint32_t>(i); break;
    }
  }
  std::sort(ids.begin(), ids.end());  // a dense run may have wrapped past 0xFFFFFFFF

  NamespaceCatalog catalog;
  catalog.namespace_ = "ns/" + std::to_string(rng() % 1000);
  for (const std::uint32_t id : ids) {
    CatalogEntry entry;
    entry.file_id = id;
    for (auto& byte : entry.sha256_truncated) byte = static_cast<std::uint8_t>(rng());
    // A shift of 0 keeps all 64 bits, which can need ten LEB128 bytes; a shift of 63 leaves 0 or
    // 1. A shift of 64 would be undefined, and below(64) stops short of it.
    entry.size = rng() >> below(64);  // every LEB128 width
    catalog.entries.push_back(entry);
  }
  return catalog;
}

TEST(CatalogRoundTrip, RandomCatalogsReadBackEqualAndReencodeIdentically) {
  // The fixed seed repeats the same 400 catalogs on each run, so the round number in a failure
  // message is enough to find the case again.
  std::mt19937_64 rng(20240611);
  for (int round = 0; round < 400; ++round) {
    const NamespaceCatalog catalog = random_catalog(rng);
    const Bytes bytes = encode(catalog);
    const auto result = NamespaceCatalog::read_from(bytes, catalog.namespace_);
    ASSERT_TRUE(result.has_value()) << "round " << round << ": " << result.error();
    ASSERT_EQ(*result, catalog) << "round " << round;
    // Equality of the parsed values would not notice a second encoding of the same catalog;
    // comparing the bytes does.
    ASSERT_EQ(encode(*result), bytes) << "round " << round;
  }
}

TEST(CatalogRoundTrip, EqualIdsAreWrittenWithDeltaZeroAndKeepTheirOrder) {
  NamespaceCatalog catalog = example_catalog(2);
  CatalogEntry twin = example_entry(kFirstExampleId + 1);
  // Without a different size the twin would equal the entry it follows, and a swap of the two
  // would go unnoticed.
  twin.size = 99;
  catalog.entries.push_back(twin);
  const Bytes bytes = encode(catalog);
  // Header 16, first entry 25 and second entry 22 put the third entry at offset 63.
  EXPECT_EQ(bytes[16 + 25 + 22], 0x00);  // the third entry's delta
  const auto result = NamespaceCatalog::read_from(bytes, "vyl/portal");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, catalog);
  // Of several entries with one id, lookup returns the last.
  EXPECT_EQ(result->lookup(kFirstExampleId + 1), &result->entries[2]);
}

TEST(CatalogRoundTrip, AppendsAfterWhatAVectorAlreadyHolds) {
  const Bytes alone = encode(example_catalog(3));
  Bytes sink = {1, 2, 3};
  ASSERT_TRUE(example_catalog(3).write_to(sink).has_value());
  EXPECT_EQ(sink, concat({{1, 2, 3}, alone}));
}

// Flag bits other than the full-digest flag, and that flag on an empty
// catalog, are written as given; the reader then refuses the file.
TEST(CatalogWrite, FlagsTheWriterDoesNotExamineAreWrittenUnchanged) {
  // With one entry this flag makes write_to throw, as a later test shows; with no entries the
  // catalog is written and the refusal comes from the reader.
  NamespaceCatalog empty_flagged{"ns", CATALOG_FLAG_FULL_SHA256, {}};
  EXPECT_EQ(NamespaceCatalog::read_from(encode(empty_flagged), "ns").error(),
            CatalogError{CatalogError::UnknownFlags{0x01}});
  NamespaceCatalog other_bit = example_catalog(2);
  // Leaves bit 0x01 clear, so the writer's full-digest check does not fire. The reader reports the
  // whole flags value, not just one offending bit.
  other_bit.flags = 0x82;
  EXPECT_EQ(NamespaceCatalog::read_from(encode(other_bit), "ns").error(),
            CatalogError{CatalogError::UnknownFlags{0x82}});
}

// Records every write it receives.
struct RecordingSink {
  std::vector<Bytes> writes;
  // Copies the bytes, since a span does not own them. An empty write would still be recorded as an
  // element.
  std::expected<void, std::error_code> write(std::span<const std::uint8_t> bytes) {
    writes.emplace_back(bytes.begin(), bytes.end());
    return {};
  }
};

TEST(CatalogWrite, BrokenPreconditionsThrowBeforeAnyOutput) {
  NamespaceCatalog unsorted = example_catalog(3);
  std::swap(unsorted.entries[0], unsorted.entries[1]);
  NamespaceCatalog full_digest = example_catalog(1);
  // The extra bit shows that the writer tests for the flag within the value rather than comparing
  // the whole value with it.
  full_digest.flags = CATALOG_FLAG_FULL_SHA256 | 0x02;
  const std::pair<const NamespaceCatalog*, std::string> cases[] = {
      {&unsorted, "entries must be sorted ascending by file_id"},
      {&full_digest, "CATALOG_FLAG_FULL_SHA256 not supported in obj 3 codec"},
  };
  for (const auto& [catalog, message] : cases) {
    // Starts non-empty so that both an append and a clearing before the throw would show.
    Bytes vector_sink = {7, 7};
    RecordingSink recording;
    // Caught by hand because the message is compared as well as the type.
    try {
      (void)catalog->write_to(vector_sink);
      ADD_FAILURE() << "no ContractViolation: " << message;
    } catch (const ContractViolation& violation) {
      EXPECT_EQ(std::string(violation.what()), message);
    }
    EXPECT_THROW((void)catalog->write_to(recording), ContractViolation);
    EXPECT_EQ(vector_sink, (Bytes{7, 7}));
    EXPECT_TRUE(recording.writes.empty());
  }
}

TEST(CatalogWrite, HandsTheSinkThreeWrites) {
  RecordingSink sink;
  ASSERT_TRUE(example_catalog(3).write_to(sink).has_value());
  const Bytes whole = encode(example_catalog(3));
  ASSERT_EQ(sink.writes.size(), 3u);
  // The header and entries arrive as one block, followed by the first four trailer bytes and then
  // the four-byte trailing magic.
  EXPECT_EQ(sink.writes[0], Bytes(whole.begin(), whole.end() - 8));
  EXPECT_EQ(sink.writes[1], Bytes(whole.end() - 8, whole.end() - 4));
  EXPECT_EQ(sink.writes[2], Bytes(whole.end() - 4, whole.end()));
}

TEST(CatalogLookup, FindsEveryIdOfAFiftyEntryCatalogAndNothingElse) {
  const NamespaceCatalog catalog = example_catalog(50);
  // 0x01000031 is the fiftieth id, 49 past the first.
  for (std::uint32_t id = kFirstExampleId; id <= 0x01000031; ++id) {
    const CatalogEntry* entry = catalog.lookup(id);
    ASSERT_NE(entry, nullptr) << id;
    EXPECT_EQ(entry->file_id, id);
    EXPECT_EQ(entry->size, 127ull * id + 1);
  }
  // Zero, the neighbours just below the first id and just above the last, and the largest possible
  // id.
  for (const std::uint32_t absent : {0u, 0x00FFFFFFu, 0x01000032u, 0xFFFFFFFFu}) {
    EXPECT_EQ(catalog.lookup(absent), nullptr) << absent;
  }
  EXPECT_EQ(NamespaceCatalog{}.lookup(0), nullptr);
}

// Against a linear scan for the last entry with the id, over catalogs of every
// small length with runs of equal ids and gaps.
TEST(CatalogLookup, AgreesWithALinearScanForTheLastEqualId) {
  std::mt19937 rng(7);
  for (std::size_t count = 0; count <= 70; ++count) {
    NamespaceCatalog catalog;
    std::uint32_t id = 0;
    for (std::size_t i = 0; i < count; ++i) {
      // One draw in three repeats the previous id; otherwise the id grows by 1 to 3, and steps of
      // 2 or 3 leave absent ids between entries.
      id += rng() % 3 == 0 ? 0 : 1 + rng() % 3;
      CatalogEntry entry{id, {}, i};
      catalog.entries.push_back(entry);
    }
    // Runs one past the largest id. For the empty catalog this tries keys 0 and 1, both expected
    // to be absent.
    for (std::uint32_t key = 0; key <= id + 1; ++key) {
      const CatalogEntry* expected = nullptr;
      for (const CatalogEntry& entry : catalog.entries) {
        // No break: later matches overwrite earlier ones, which leaves the last equal entry.
        if (entry.file_id == key) expected = &entry;
      }
      // Compares addresses, so finding a different entry with the same id counts as a failure.
      ASSERT_EQ(catalog.lookup(key), expected) << count << " entries, key " << key;
    }
  }
}

TEST(CatalogText, DiagnosticForms) {
  using E = CatalogError;
  const std::pair<CatalogError, std::string> errors[] = {
      {E{E::BadMagic{}}, "BadMagic"},
      {E{E::BadTrailingMagic{}}, "BadTrailingMagic"},
      {E{E::UnsupportedVersion{2}}, "UnsupportedVersion(2)"},
      {E{E::UnknownFlags{2}}, "UnknownFlags(2)"},
      {E{E::CrcMismatch{1, 2}}, "CrcMismatch { expected: 1, got: 2 }"},
      {E{E::EntryCountOverflow{3, 10}}, "EntryCountOverflow { declared: 3, available: 10 }"},
      {E{E::Truncated{5}}, "Truncated(5)"},
  };
  for (const auto& [error, text] : errors) EXPECT_EQ(error.to_string(), text);

  const NamespaceCatalog catalog{"vyl/portal", 0, {example_entry(kFirstExampleId)}};
  EXPECT_EQ(catalog.to_string(),
            "NamespaceCatalog { namespace: \"vyl/portal\", flags: 0, entries: [CatalogEntry { "
            "file_id: 16777216, sha256_truncated: \"00000001010000000000000000000000\", "
            "size: 2130706433 }] }");
  // A quote inside the namespace comes out with a backslash before it.
  EXPECT_EQ((NamespaceCatalog{"a\"b", 1, {}}).to_string(),
            "NamespaceCatalog { namespace: \"a\\\"b\", flags: 1, entries: [] }");
}

}  // namespace
}  // namespace mirrowpine_manifest
