// Sorted 64-bit fingerprints, searched by bisection.
#include "base/url_fingerprints.hpp"

#include <algorithm>
#include <cstring>

namespace mirrowpine_manifest::tool {

namespace {

constexpr std::uint64_t MULTIPLIER = 0xc6a4a7935bd1e995ULL;
constexpr int SHIFT = 47;

std::uint64_t scrambled(std::uint64_t word) {
  word *= MULTIPLIER;
  word ^= word >> SHIFT;
  return word * MULTIPLIER;
}

}  // namespace

// A multiply-and-shift hash over 8 bytes at a time: every byte and the
// length reach all 64 bits, so URLs that differ anywhere spread evenly.
std::uint64_t UrlFingerprints::fingerprint(std::string_view url) {
  std::uint64_t hash = 0x9e3779b97f4a7c15ULL ^ (url.size() * MULTIPLIER);
  std::size_t at = 0;
  for (; at + 8 <= url.size(); at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, url.data() + at, sizeof word);
    hash = (hash ^ scrambled(word)) * MULTIPLIER;
  }
  if (at < url.size()) {
    std::uint64_t tail = 0;
    std::memcpy(&tail, url.data() + at, url.size() - at);
    hash = (hash ^ tail) * MULTIPLIER;
  }
  hash ^= hash >> SHIFT;
  hash *= MULTIPLIER;
  return hash ^ (hash >> SHIFT);
}

void UrlFingerprints::seal() {
  std::ranges::sort(prints_);
  prints_.erase(std::unique(prints_.begin(), prints_.end()), prints_.end());
}

bool UrlFingerprints::may_contain(std::string_view url) const {
  return may_contain_print(fingerprint(url));
}

bool UrlFingerprints::may_contain_print(std::uint64_t print) const {
  return std::ranges::binary_search(prints_, print);
}

}  // namespace mirrowpine_manifest::tool
