// CatalogDecoder against NamespaceCatalog::read_from: every file of a table,
// valid or damaged, cut into pieces in every way below (at each offset, in
// pieces of each small width, with empty pieces between), decodes to exactly
// the result read_from gives on the whole file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "catalog_cases.hpp"
#include "catalog_fixtures.hpp"
#include "mirrowpine_manifest/catalog.hpp"
#include "mirrowpine_manifest/catalog_decoder.hpp"

namespace mirrowpine_manifest {
namespace {

using testing::Bytes;
using testing::concat;
using testing::encode;
using testing::example_catalog;
using testing::hand_built;
using testing::repeated;
using testing::uleb;
using testing::with_byte;

using Result = std::expected<NamespaceCatalog, CatalogError>;

struct NamedFile {
  std::string name;
  Bytes bytes;
};

void PrintTo(const NamedFile& file, std::ostream* out) { *out << file.name; }

// The longest entry the decoder examines: a 10-byte delta (non-minimal), the
// digest, a 10-byte size; it ends exactly where the decoder's carry does.
Bytes widest_entry(std::uint8_t delta) {
  return concat({{static_cast<std::uint8_t>(0x80 | delta)}, repeated(8, 0x80), {0x00},
                 repeated(16, 0xD1), repeated(9, 0xFF), {0x01}});
}

NamespaceCatalog extreme_catalog() {
  NamespaceCatalog catalog{"vyl/portal", 0, {}};
  const std::pair<std::uint32_t, std::uint64_t> entries[] = {
      {0, 0}, {7, ~0ull}, {0x10000000, 127}, {0x10000000, 1ull << 35}, {0xFFFFFFFF, 128}};
  for (const auto& [id, size] : entries) {
    CatalogEntry entry{id, {}, size};
    entry.sha256_truncated.fill(static_cast<std::uint8_t>(id ^ size));
    catalog.entries.push_back(entry);
  }
  return catalog;
}

// Valid files, the damaged ones whose errors catalog_test pins, and damage
// placed where a piece boundary or the decoder's carry can meet it.
std::vector<NamedFile> files() {
  const Bytes digest = repeated(16, 0xD1);
  const Bytes wide = concat({widest_entry(5), widest_entry(1)});
  Bytes ten_then_oversized = encode(example_catalog(10));
  ten_then_oversized.resize(ten_then_oversized.size() - CATALOG_TRAILER_LEN);
  ten_then_oversized.erase(ten_then_oversized.begin(), ten_then_oversized.begin() + 16);
  const Bytes deep_damage =
      concat({ten_then_oversized, repeated(11, 0x80), digest, {0x00}, repeated(40, 0x01)});
  const Bytes size_missing = hand_built(2, concat({widest_entry(5), {0x05}, digest}));

  std::vector<NamedFile> table = {
      {"empty catalog", hand_built(0, {})},
      {"three entries", encode(example_catalog(3))},
      {"ten entries", encode(example_catalog(10))},
      {"every LEB128 width and equal ids", encode(extreme_catalog())},
      {"two widest entries", hand_built(2, wide)},
      {"widest entries, one more declared", hand_built(3, wide)},
      {"widest entries, one fewer declared", hand_built(1, wide)},
      {"oversized delta after ten entries", hand_built(12, deep_damage)},
      {"size missing after a widest entry", size_missing},
      {"size missing, bad CRC", with_byte(size_missing, size_missing.size() - 8, 0)},
      {"size missing, bad trailing magic",
       with_byte(size_missing, size_missing.size() - 1, 'X')},
      {"id overflow after a widest entry",
       hand_built(2, concat({widest_entry(5), uleb(0xFFFFFFFF), digest, {0x00}}))},
  };
  for (testing::ReadFailure& failure : testing::read_failures()) {
    table.push_back({failure.name, std::move(failure.file)});
  }
  return table;
}

// How a file of a given length is cut: the length of each piece in order.
using Cutting = std::vector<std::size_t>;

std::vector<std::pair<std::string, Cutting>> cuttings(std::size_t length) {
  std::vector<std::pair<std::string, Cutting>> all = {{"whole", {length}}};
  for (std::size_t at = 0; at <= length; ++at) {
    all.push_back({"cut at " + std::to_string(at), {at, length - at}});
    for (const std::size_t middle : {1, 2, 17, 35, 36, 37}) {
      if (at + middle > length) continue;
      all.push_back({"cut at " + std::to_string(at) + " and " + std::to_string(at + middle),
                     {at, middle, length - at - middle}});
    }
  }
  for (std::size_t width = 1; width <= CatalogDecoder::MAX_ENTRY_LEN + 4; ++width) {
    Cutting even;
    for (std::size_t at = 0; at < length; at += width) even.push_back(std::min(width, length - at));
    all.push_back({"pieces of " + std::to_string(width), even});
  }
  Cutting bytes_and_empty;
  for (std::size_t at = 0; at < length; ++at) bytes_and_empty.insert(bytes_and_empty.end(), {0, 1});
  bytes_and_empty.push_back(0);
  all.push_back({"single bytes with empty pieces between", bytes_and_empty});
  return all;
}

Result decode_in_pieces(const Bytes& file, const Cutting& cutting) {
  CatalogDecoder decoder(file.size());
  std::size_t at = 0;
  for (const std::size_t piece : cutting) {
    decoder.feed(std::span(file).subspan(at, piece));
    at += piece;
  }
  return std::move(decoder).finish("vyl/portal");
}

std::string shown(const Result& result) {
  return result ? result->to_string() : result.error().to_string();
}

class CatalogDecoderCuts : public ::testing::TestWithParam<NamedFile> {};

TEST_P(CatalogDecoderCuts, EveryCuttingDecodesAsReadFromDoes) {
  const Bytes& file = GetParam().bytes;
  const Result expected = NamespaceCatalog::read_from(file, "vyl/portal");
  for (const auto& [name, cutting] : cuttings(file.size())) {
    const Result got = decode_in_pieces(file, cutting);
    ASSERT_EQ(got, expected) << name << ": got " << shown(got) << ", read_from gives "
                             << shown(expected);
  }
}

std::string test_name(const ::testing::TestParamInfo<NamedFile>& info) {
  std::string name = info.param.name;
  std::ranges::replace_if(name, [](unsigned char c) { return std::isalnum(c) == 0; }, '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Files, CatalogDecoderCuts, ::testing::ValuesIn(files()), test_name);

TEST(CatalogDecoderContract, BytesPastTheLengthOrTooFewAreRefused) {
  const Bytes file = encode(example_catalog(3));
  CatalogDecoder overfed(file.size() - 1);
  EXPECT_THROW(overfed.feed(file), ContractViolation);
  CatalogDecoder underfed(file.size());
  underfed.feed(std::span(file).first(file.size() - 1));
  EXPECT_THROW(static_cast<void>(std::move(underfed).finish("ns")), ContractViolation);
}

}  // namespace
}  // namespace mirrowpine_manifest
