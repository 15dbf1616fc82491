#include "lib/json_writer.hpp"

#include <array>

namespace mirrowpine_manifest::detail {
namespace {

// For each byte: 0 when it is copied as it is, else the letter of its short
// escape, or 'u' for the \u00xx form.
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

void JsonWriter::string(std::string_view text) {
  out_.push_back('"');
  const char* run = text.data();
  const char* const end = text.data() + text.size();
  for (const char* p = run; p != end; ++p) {
    const char escape = kEscape[static_cast<unsigned char>(*p)];
    if (escape == 0) continue;
    out_.append(run, p);
    out_.push_back('\\');
    out_.push_back(escape);
    if (escape == 'u') {
      constexpr char kHex[] = "0123456789abcdef";
      const auto byte = static_cast<unsigned char>(*p);
      out_.append("00");
      out_.push_back(kHex[byte >> 4]);
      out_.push_back(kHex[byte & 0xF]);
    }
    run = p + 1;
  }
  out_.append(run, end);
  out_.push_back('"');
}

}  // namespace mirrowpine_manifest::detail
