#include "lib/json_writer.hpp"

#include <algorithm>
#include <array>

#include "lib/byte_scan.hpp"
#include "lib/hex.hpp"

namespace mirrowpine_manifest::detail {
namespace {

// For each byte that needs escaping: the letter of its short escape, or 'u'
// for the \u00xx form.
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

}  // namespace

std::size_t escaped_length(std::string_view text) {
  std::size_t length = text.size();
  const char* const end = text.data() + text.size();
  for (const char* p = find_escape_needed(text.data(), end); p != end;
       p = find_escape_needed(p + 1, end)) {
    length += kEscape[static_cast<unsigned char>(*p)] == 'u' ? 5 : 1;
  }
  return length;
}

char* write_escaped(char* out, std::string_view text) {
  const char* run = text.data();
  const char* const end = text.data() + text.size();
  for (const char* p = find_escape_needed(run, end); p != end; p = find_escape_needed(run, end)) {
    std::memcpy(out, run, static_cast<std::size_t>(p - run));
    out += p - run;
    const auto byte = static_cast<unsigned char>(*p);
    const char escape = kEscape[byte];
    *out++ = '\\';
    *out++ = escape;
    if (escape == 'u') {
      *out++ = '0';
      *out++ = '0';
      *out++ = kLowerHexDigits[byte >> 4];
      *out++ = kLowerHexDigits[byte & 0xF];
    }
    run = p + 1;
  }
  std::memcpy(out, run, static_cast<std::size_t>(end - run));
  return out + (end - run);
}

namespace {

// Sets the length of `text` to `size` without writing the new bytes.  The
// callback returns the size itself: g++ 12's library may hand it a larger one
// when the string grows.
void resize_uninitialized(std::string& text, std::size_t size) {
  text.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
}

}  // namespace

JsonAppender::JsonAppender(std::string& text, std::size_t capacity) : text_(text) {
  text_.clear();
  resize_uninitialized(text_, capacity);
  out_ = text_.data();
  limit_ = out_ + capacity;
}

void JsonAppender::grow(std::size_t bytes) {
  const std::size_t used = static_cast<std::size_t>(out_ - text_.data());
  const std::size_t capacity = std::max(used + bytes, text_.size() + text_.size() / 2);
  resize_uninitialized(text_, capacity);
  out_ = text_.data() + used;
  limit_ = text_.data() + capacity;
}

void JsonAppender::finish_escaped_string(std::string_view rest) {
  reserve(escaped_length(rest) + 1);
  out_ = write_escaped(out_, rest);
  *out_++ = '"';
}

void JsonAppender::finish() {
  const auto used = static_cast<std::size_t>(out_ - text_.data());
  text_.resize(used);
  // First entries far longer than the rest throw the estimate off; the text
  // is not left holding that much unused room.
  if (text_.capacity() - used > used / 8 + 4096) text_.shrink_to_fit();
}

}  // namespace mirrowpine_manifest::detail
