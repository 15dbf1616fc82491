// The catalog's byte-level encodings: CRC-32, unsigned LEB128, and the exact
// bytes and sizes of written catalogs.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "catalog_fixtures.hpp"
#include "mirrowpine_manifest/catalog.hpp"

namespace mirrowpine_manifest {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::encode;
using testing::example_catalog;

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes every_byte_value() {
  Bytes bytes(256);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

TEST(Crc32Ieee, KnownValues) {
  const Bytes empty_header = {0x4D, 0x57, 0x4E, 0x53, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    Bytes input;
    std::uint32_t crc;
  };
  const Case cases[] = {
      {{}, 0},
      {text_bytes("123456789"), 0xCBF43926},
      {text_bytes("The quick brown fox jumps over the lazy dog"), 0x414FA339},
      {empty_header, 0x7BD0A17F},
      {Bytes(32, 0xFF), 0xFF6CAB0B},
      {every_byte_value(), 0x29058C73},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crc32_ieee(c.input), c.crc) << "input of " << c.input.size() << " bytes";
  }
}

struct Uleb128Width {
  std::uint64_t value;
  Bytes encoded;
};

TEST(Uleb128, MinimalFormsRoundTripAndConsumeExactlyTheirBytes) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const Uleb128Width cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}},
      {0x1FFFFF, {0xFF, 0xFF, 0x7F}},
      {0x200000, {0x80, 0x80, 0x80, 0x01}},
      {0x0FFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F}},
      {0x10000000, {0x80, 0x80, 0x80, 0x80, 0x01}},
      {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {1ull << 63, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
      {kMax, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const Uleb128Width& c : cases) {
    SCOPED_TRACE(c.value);
    Bytes buffer = {0xAA};  // appended after existing content
    write_uleb128(buffer, c.value);
    EXPECT_EQ(Bytes(buffer.begin() + 1, buffer.end()), c.encoded);

    buffer.push_back(0x55);  // a following byte must not be consumed
    std::size_t position = 1;
    EXPECT_EQ(read_uleb128(buffer, position), c.value);
    EXPECT_EQ(position, 1 + c.encoded.size());
  }
}

struct Uleb128Decode {
  const char* name;
  Bytes bytes;
  std::size_t start;
  std::optional<std::uint64_t> value;
  std::size_t end;  // the position afterwards
};

TEST(Uleb128, DecoderEdgeCases) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const Bytes nine_ff = Bytes(9, 0xFF);
  const auto with = [](Bytes bytes, std::initializer_list<std::uint8_t> more) {
    bytes.insert(bytes.end(), more);
    return bytes;
  };
  const Uleb128Decode cases[] = {
      {"no bytes", {}, 0, std::nullopt, 0},
      {"position at the end", {0x01}, 1, std::nullopt, 1},
      {"position past the end", {0x01}, 5, std::nullopt, 5},
      {"unterminated", {0x80, 0x80}, 0, std::nullopt, 0},
      {"unterminated after a start", {0x01, 0xFF}, 1, std::nullopt, 1},
      {"eleven continuation bytes", Bytes(11, 0x80), 0, std::nullopt, 0},
      {"tenth byte continues", with(nine_ff, {0x81, 0x00}), 0, std::nullopt, 0},
      {"tenth byte 7F keeps only bit 63", with(nine_ff, {0x7F}), 0, kMax, 10},
      {"tenth byte 01", with(nine_ff, {0x01}), 0, kMax, 10},
      {"tenth byte 7E adds nothing", with(Bytes(9, 0x80), {0x7E}), 0, 0, 10},
      {"non-minimal zero", {0x80, 0x00}, 0, 0, 2},
      {"non-minimal one", {0x81, 0x80, 0x80, 0x00}, 0, 1, 4},
      {"from the middle", {0xFF, 0x80, 0x01, 0x7F}, 1, 128, 3},
  };
  for (const Uleb128Decode& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t position = c.start;
    EXPECT_EQ(read_uleb128(c.bytes, position), c.value);
    EXPECT_EQ(position, c.end);
  }
}

TEST(CatalogBytes, EmptyCatalogIsExactly24Bytes) {
  const Bytes expected = {0x4D, 0x57, 0x4E, 0x53, 0x01, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x7F, 0xA1, 0xD0, 0x7B, 0x53, 0x4E, 0x57, 0x4D};
  EXPECT_EQ(encode(NamespaceCatalog{"vyl/portal", 0, {}}), expected);
}

TEST(CatalogBytes, ThreeEntryCatalogIsExactly93Bytes) {
  const Bytes expected = {
      0x4D, 0x57, 0x4E, 0x53, 0x01, 0x00, 0x00, 0x00,  // magic, version, flags, reserved
      0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // count 3, reserved
      0x80, 0x80, 0x80, 0x08,                          // delta 0x01000000
      0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x81, 0x80, 0x80, 0xF8, 0x07,  // size 0x7F000001
      0x01,                          // delta 1
      0x01, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x80, 0x81, 0x80, 0xF8, 0x07,  // size 0x7F000080
      0x01,                          // delta 1
      0x02, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0xFF, 0x81, 0x80, 0xF8, 0x07,  // size 0x7F0000FF
      0x54, 0xA0, 0x2C, 0xE4,        // CRC-32 0xE42CA054
      0x53, 0x4E, 0x57, 0x4D,
  };
  EXPECT_EQ(encode(example_catalog(3)), expected);
}

TEST(CatalogBytes, SizesGrowBy22BytesPerFurtherEntry) {
  const std::pair<std::size_t, std::size_t> cases[] = {{10, 247}, {50, 1127}, {100, 2227}};
  for (const auto& [count, length] : cases) {
    EXPECT_EQ(encode(example_catalog(count)).size(), length) << count << " entries";
  }
}

}  // namespace
}  // namespace mirrowpine_manifest
