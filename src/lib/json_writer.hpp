// Compact JSON output for the manifest records: no whitespace at all, texts
// escaped minimally (quote, backslash and control characters; "\b \t \n \f
// \r" by name, the rest of U+0000..U+001F as \u00xx), everything else,
// the slash and U+007F included, copied as its UTF-8 bytes.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace mirrowpine_manifest::detail {

class JsonWriter {
 public:
  explicit JsonWriter(std::size_t capacity = 128) { out_.reserve(capacity); }

  void raw(char c) { out_.push_back(c); }
  void raw(std::string_view text) { out_.append(text); }
  void string(std::string_view text);
  void number(std::uint64_t value) {
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_.append(digits, end);
  }

  std::string take() && { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace mirrowpine_manifest::detail
