// A set of 16-byte fingerprints (truncated SHA-256, so already spread
// evenly), in about 18 to 28 bytes each: 256 open-addressing tables chosen by
// the first byte, each growing by half on its own when 7/8 full, so that
// growing copies one small table at a time and never the whole set.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mirrowpine_manifest::tool {

using Fingerprint = std::array<std::uint8_t, 16>;

class FingerprintSet {
 public:
  // Adds `print`; false when the set held it already.
  bool insert(const Fingerprint& print);
  bool contains(const Fingerprint& print) const;

 private:
  struct Table {
    std::vector<Fingerprint> slots;  // all zero: empty
    std::size_t used = 0;
  };
  static std::size_t find(const Table& table, const Fingerprint& print);
  static void grow(Table& table);
  static bool place(Table& table, const Fingerprint& print);

  std::array<Table, 256> tables_;
  bool holds_zero_ = false;  // the all-zero fingerprint, which marks empty slots
};

}  // namespace mirrowpine_manifest::tool
