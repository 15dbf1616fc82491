// Damaged catalog files, each with the error the reader reports for it: one
// per check and per order between checks, shared by the tests of the whole-
// file reader and of the piecewise decoder.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "catalog_fixtures.hpp"
#include "mirrowpine_manifest/catalog.hpp"

namespace mirrowpine_manifest::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes with_byte(Bytes bytes, std::size_t at, std::uint8_t value) {
  bytes.at(at) = value;
  return bytes;
}

inline Bytes uleb(std::uint64_t value) {
  Bytes out;
  write_uleb128(out, value);
  return out;
}

inline std::uint32_t stored_crc(const Bytes& file) {
  std::size_t at = file.size() - CATALOG_TRAILER_LEN;
  return static_cast<std::uint32_t>(file[at] | file[at + 1] << 8 | file[at + 2] << 16 |
                                    static_cast<std::uint32_t>(file[at + 3]) << 24);
}

inline CatalogError::CrcMismatch crc_mismatch_of(const Bytes& file) {
  return {stored_crc(file), crc32_ieee(std::span(file).first(file.size() - 8))};
}

struct ReadFailure {
  std::string name;
  Bytes file;
  CatalogError error;
};

inline std::vector<ReadFailure> read_failures() {
  using E = CatalogError;
  const Bytes ten = encode(example_catalog(10));
  const Bytes three = encode(example_catalog(3));
  const std::size_t last = ten.size() - 1;
  const Bytes digest = repeated(16, 0xD1);
  const Bytes flipped_digest = with_byte(ten, 21, static_cast<std::uint8_t>(~ten[21]));
  Bytes fewer_declared = with_byte(three, 8, 2);
  fix_crc(fewer_declared);
  const Bytes top_id = concat({uleb(0xFFFFFFFF), digest, {0x00}});

  return {
      {"empty input", {}, E{E::Truncated{0}}},
      {"magic and version only", {'M', 'W', 'N', 'S', 0x01}, E{E::Truncated{5}}},
      {"one byte short of a frame", Bytes(ten.begin(), ten.begin() + 23), E{E::Truncated{23}}},
      {"first byte X", with_byte(ten, 0, 'X'), E{E::BadMagic{}}},
      {"bad magic before bad version and flags",
       with_byte(with_byte(with_byte(ten, 0, 'X'), 4, 9), 5, 0xFF), E{E::BadMagic{}}},
      {"version 2", with_byte(ten, 4, 2), E{E::UnsupportedVersion{2}}},
      {"version 0 before bad flags", with_byte(with_byte(ten, 4, 0), 5, 3),
       E{E::UnsupportedVersion{0}}},
      {"flags 0x03", with_byte(ten, 5, 0x03), E{E::UnknownFlags{0x02}}},
      {"flags 0x01", with_byte(ten, 5, 0x01), E{E::UnknownFlags{0x01}}},
      {"flags 0xFF", with_byte(ten, 5, 0xFF), E{E::UnknownFlags{0xFE}}},
      {"bad flags before bad trailing magic", with_byte(with_byte(ten, 5, 2), last, 'X'),
       E{E::UnknownFlags{0x02}}},
      {"last byte X", with_byte(ten, last, 'X'), E{E::BadTrailingMagic{}}},
      {"bad trailing magic before bad CRC", with_byte(flipped_digest, last, 'X'),
       E{E::BadTrailingMagic{}}},
      {"digest bits inverted", flipped_digest, E{crc_mismatch_of(flipped_digest)}},
      {"entry count changed", with_byte(ten, 8, 11), E{crc_mismatch_of(with_byte(ten, 8, 11))}},
      {"stored CRC changed", with_byte(ten, last - 7, 0),
       E{crc_mismatch_of(with_byte(ten, last - 7, 0))}},
      {"one entry declared in 24 bytes", hand_built(1, {}), E{E::Truncated{16}}},
      {"4294967295 entries declared in 24 bytes", hand_built(0xFFFFFFFF, {}),
       E{E::Truncated{16}}},
      {"delta runs past the area", hand_built(1, {0x80, 0x80}), E{E::Truncated{16}}},
      {"oversized delta", hand_built(1, concat({repeated(10, 0x80), {0x00}, digest, {0x00}})),
       E{E::Truncated{16}}},
      {"digest one byte short", hand_built(1, concat({{0x05}, repeated(15, 0xD1)})),
       E{E::Truncated{17}}},
      {"size missing", hand_built(1, concat({{0x05}, digest})), E{E::Truncated{33}}},
      {"size unterminated", hand_built(1, concat({{0x05}, digest, {0x80}})),
       E{E::Truncated{33}}},
      {"second entry's digest short",
       hand_built(2, concat({{0x05}, digest, {0x01}, {0x01}, repeated(3, 0)})),
       E{E::Truncated{35}}},
      {"byte after the last entry", hand_built(1, concat({{0x05}, digest, {0x01}, {0x00}})),
       E{E::EntryCountOverflow{1, 19}}},
      {"fewer entries declared than present", fewer_declared,
       E{E::EntryCountOverflow{2, 69}}},
      {"no entries declared, one byte present", hand_built(0, {0x00}),
       E{E::EntryCountOverflow{0, 1}}},
      {"file id past 0xFFFFFFFF", hand_built(2, concat({top_id, {0x01}, digest, {0x00}})),
       E{E::EntryCountOverflow{2, 40}}},
      {"id overflow before a truncated digest", hand_built(2, concat({top_id, {0x01}})),
       E{E::EntryCountOverflow{2, 23}}},
  };
}

}  // namespace mirrowpine_manifest::testing
