#include "lib/json_writer.hpp"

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

std::size_t json_string_length(std::string_view text) {
  std::size_t length = text.size() + 2;
  const char* const end = text.data() + text.size();
  for (const char* p = find_escape_needed(text.data(), end); p != end;
       p = find_escape_needed(p + 1, end)) {
    length += kEscape[static_cast<unsigned char>(*p)] == 'u' ? 5 : 1;
  }
  return length;
}

char* write_json_string(char* out, std::string_view text) {
  *out++ = '"';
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
  out += end - run;
  *out++ = '"';
  return out;
}

}  // namespace mirrowpine_manifest::detail
