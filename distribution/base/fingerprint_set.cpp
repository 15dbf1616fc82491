// Open addressing with linear probing over evenly spread keys.
#include "base/fingerprint_set.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace mirrowpine_manifest::tool {

namespace {

constexpr std::size_t FIRST_SLOTS = 16;

}  // namespace

bool FingerprintSet::insert(const Fingerprint& print) {
  if (print == Fingerprint{}) return !std::exchange(holds_zero_, true);
  Table& table = tables_[print[0]];
  if ((table.used + 1) * 8 > table.slots.size() * 7) grow(table);
  return place(table, print);
}

bool FingerprintSet::contains(const Fingerprint& print) const {
  if (print == Fingerprint{}) return holds_zero_;
  const Table& table = tables_[print[0]];
  if (table.slots.empty()) return false;
  std::uint64_t spread = 0;
  std::memcpy(&spread, print.data() + 1, sizeof spread);
  const std::size_t mask = table.slots.size() - 1;
  for (std::size_t i = spread & mask;; i = (i + 1) & mask) {
    if (table.slots[i] == print) return true;
    if (table.slots[i] == Fingerprint{}) return false;
  }
}

// Bytes 1 to 8 pick the first slot: byte 0 already picked the table.
bool FingerprintSet::place(Table& table, const Fingerprint& print) {
  std::uint64_t spread = 0;
  std::memcpy(&spread, print.data() + 1, sizeof spread);
  const std::size_t size = table.slots.size();
  for (std::size_t i = spread % size;; i = i + 1 == size ? 0 : i + 1) {
    if (table.slots[i] == print) return false;
    if (table.slots[i] == Fingerprint{}) {
      table.slots[i] = print;
      ++table.used;
      return true;
    }
  }
}

void FingerprintSet::grow(Table& table) {
  Table bigger;
  bigger.slots.resize(std::max(FIRST_SLOTS, table.slots.size() + table.slots.size() / 2));
  for (const Fingerprint& print : table.slots) {
    if (print != Fingerprint{}) place(bigger, print);
  }
  table = std::move(bigger);
}

}  // namespace mirrowpine_manifest::tool
