// Hexadecimal digits, written and read: one table of each case and one
// digit reader for the shard keys, the JSON escapes and the digest texts.
#pragma once

namespace mirrowpine_manifest::detail {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// The value of one hexadecimal digit of either case, or -1.
inline int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace mirrowpine_manifest::detail
