// A set of URLs held as 64-bit fingerprints, 8 bytes a URL: filled, then
// sealed (sorted once), then asked.  For a set of a million URLs or more,
// where a std::set of strings would hold some 100 bytes a URL.
//
// A URL never added may be reported present when its fingerprint equals
// that of one added (for n URLs, a chance of about n / 2^64 a question); a
// URL added is always reported present.  Use it only where a false
// "present" is harmless, such as keeping a file that could have gone.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace mirrowpine_manifest::tool {

class UrlFingerprints {
 public:
  // Room for `count` more URLs, so that the fill does not copy the set as
  // it grows.
  void reserve_more(std::size_t count) { prints_.reserve(prints_.size() + count); }
  void add(std::string_view url) { prints_.push_back(fingerprint(url)); }
  // Sorts the set and drops repeated fingerprints; add() after it needs
  // seal() again.
  void seal();
  // Precondition: sealed since the last add().
  bool may_contain(std::string_view url) const;
  // The same for a URL's fingerprint().
  bool may_contain_print(std::uint64_t print) const;
  std::size_t size() const { return prints_.size(); }

  static std::uint64_t fingerprint(std::string_view url);

 private:
  std::vector<std::uint64_t> prints_;
};

}  // namespace mirrowpine_manifest::tool
