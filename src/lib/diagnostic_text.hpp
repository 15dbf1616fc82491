// Building blocks of the diagnostic text forms (`to_string()` of records and
// errors): `Name { member: value, ... }` with texts quoted and escaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/hex.hpp"

namespace mirrowpine_manifest::detail {

// Appends `text` in double quotes; quotes, backslashes and control characters
// (U+0000 to U+001F, U+007F) are escaped as \" \\ \n \r \t \0 or \u{hex}.
inline void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\u{";
          if (byte >= 0x10) out.push_back(kLowerHexDigits[byte >> 4]);
          out.push_back(kLowerHexDigits[byte & 0xF]);
          out.push_back('}');
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

inline std::string quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

// Writes `Name { a: 1, b: "x" }`: construct with the name, field() per member in
// declaration order, then close().
class StructText {
 public:
  explicit StructText(std::string_view name) : out_(name) { out_ += " { "; }

  StructText& field(std::string_view name, std::string_view rendered_value) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    out_ += rendered_value;
    return *this;
  }
  StructText& text_field(std::string_view name, std::string_view text) {
    return field(name, quoted(text));
  }
  StructText& number_field(std::string_view name, std::uint64_t value) {
    return field(name, std::to_string(value));
  }
  // Ends the text; the builder is spent afterwards.
  std::string close() {
    out_ += first_ ? "}" : " }";
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_ = true;
};

}  // namespace mirrowpine_manifest::detail
