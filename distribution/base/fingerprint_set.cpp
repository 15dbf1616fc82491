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
  return !table.slots.empty() && table.slots[find(table, print)] == print;
}

// Linear probing from the slot bytes 1 to 8 pick (byte 0 already picked the
// table), up to `print` or the empty slot where it would go.
std::size_t FingerprintSet::find(const Table& table, const Fingerprint& print) {
  std::uint64_t spread = 0;
  std::memcpy(&spread, print.data() + 1, sizeof spread);
  const std::size_t size = table.slots.size();
  std::size_t i = spread % size;
  while (table.slots[i] != print && table.slots[i] != Fingerprint{}) i = i + 1 == size ? 0 : i + 1;
  return i;
}

bool FingerprintSet::place(Table& table, const Fingerprint& print) {
  const std::size_t i = find(table, print);
  if (table.slots[i] == print) return false;
  table.slots[i] = print;
  ++table.used;
  return true;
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
