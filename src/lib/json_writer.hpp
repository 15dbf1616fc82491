// Compact JSON output for the manifest records: no whitespace at all, texts
// escaped minimally (quote, backslash and control characters; "\b \t \n \f
// \r" by name, the rest of U+0000..U+001F as \u00xx), everything else,
// the slash and U+007F included, copied as its UTF-8 bytes.
//
// A document is written in two passes over the record with the same code:
// JsonSizer counts the length, then JsonFiller writes into a buffer of that
// length, so the output is allocated once and never moved.  Texts rarely need
// escaping, so the first count takes each text at its length without reading
// it; only when the filler meets a text to escape is the document counted
// again, exactly, and written anew.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "lib/byte_scan.hpp"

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

// Counts the length of a document.  Without `count_escapes` a text counts as
// its bytes and two quotes, which is exact for texts that need no escaping.
class JsonSizer {
 public:
  explicit JsonSizer(bool count_escapes) : count_escapes_(count_escapes) {}
  void raw(char) { ++size_; }
  void raw(std::string_view text) { size_ += text.size(); }
  void string(std::string_view text) {
    size_ += count_escapes_ ? json_string_length(text) : text.size() + 2;
  }
  void number(std::uint64_t value) { size_ += decimal_digits(value); }
  std::size_t size() const { return size_; }

 private:
  bool count_escapes_;
  std::size_t size_ = 0;
};

// Writes a document into a buffer that a JsonSizer with the same
// `escapes_counted` sized.  When escapes were not counted, a text that needs
// escaping is not written and the filler reports itself incomplete.
class JsonFiller {
 public:
  JsonFiller(char* out, bool escapes_counted) : out_(out), escapes_counted_(escapes_counted) {}
  void raw(char c) { *out_++ = c; }
  void raw(std::string_view text) {
    std::memcpy(out_, text.data(), text.size());
    out_ += text.size();
  }
  void string(std::string_view text) {
    if (escapes_counted_) {
      out_ = write_json_string(out_, text);
    } else if (find_escape_needed(text.data(), text.data() + text.size()) != text.data() + text.size()) {
      complete_ = false;
    } else {
      *out_++ = '"';
      raw(text);
      *out_++ = '"';
    }
  }
  void number(std::uint64_t value) { out_ = std::to_chars(out_, out_ + 20, value).ptr; }
  bool complete() const { return complete_; }

 private:
  char* out_;
  bool escapes_counted_;
  bool complete_ = true;
};

}  // namespace mirrowpine_manifest::detail
