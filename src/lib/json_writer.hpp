// Compact JSON output for the manifest records: no whitespace at all, texts
// escaped minimally (quote, backslash and control characters; "\b \t \n \f
// \r" by name, the rest of U+0000..U+001F as \u00xx), everything else,
// the slash and U+007F included, copied as its UTF-8 bytes.
//
// A document is written in two passes over the record with the same code:
// JsonSizer counts the exact length, then JsonFiller writes into a buffer of
// that length, so the output is allocated once and never moved.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace mirrowpine_manifest::detail {

// The length of `text` as a JSON string, quotes included.
std::size_t json_string_length(std::string_view text);
// Writes `text` as a JSON string at `out`; returns the end of what it wrote.
char* write_json_string(char* out, std::string_view text);

inline std::size_t decimal_digits(std::uint64_t value) {
  std::size_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

class JsonSizer {
 public:
  void raw(char) { ++size_; }
  void raw(std::string_view text) { size_ += text.size(); }
  void string(std::string_view text) { size_ += json_string_length(text); }
  void number(std::uint64_t value) { size_ += decimal_digits(value); }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
};

// Precondition: the buffer holds what a JsonSizer counted for the same calls.
class JsonFiller {
 public:
  explicit JsonFiller(char* out) : out_(out) {}
  void raw(char c) { *out_++ = c; }
  void raw(std::string_view text) {
    std::memcpy(out_, text.data(), text.size());
    out_ += text.size();
  }
  void string(std::string_view text) { out_ = write_json_string(out_, text); }
  void number(std::uint64_t value) { out_ = std::to_chars(out_, out_ + 20, value).ptr; }

 private:
  char* out_;
};

}  // namespace mirrowpine_manifest::detail
