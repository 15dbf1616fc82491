// parse_shard_key on arbitrary text, against a plain reading of its rules:
// it fails exactly when the rules refuse the text, carrying the whole input,
// and a pair it returns formats to a canonical key that parses back to it.
// Also formats a pair carved from the input (a file id from the first four
// bytes, the rest as namespace) and parses it back.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "mirrowpine_manifest/shard_key.hpp"

namespace mirrowpine_manifest::fuzz {
namespace {

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The rules step by step: the last colon, "0x" or "0X", one optional "+",
// hex digits only, a value that never exceeds 32 bits.
std::optional<ShardKey> plain_parse(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(colon + 1);
  if (rest.size() < 2 || rest[0] != '0' || (rest[1] != 'x' && rest[1] != 'X')) {
    return std::nullopt;
  }
  std::string_view digits = rest.substr(2);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    const int digit = hex_digit_value(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint64_t>(digit);
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return ShardKey{std::string(text.substr(0, colon)), static_cast<std::uint32_t>(value)};
}

void check_parse(std::string_view text) {
  const auto parsed = parse_shard_key(text);
  const std::optional<ShardKey> expected = plain_parse(text);
  if (!parsed) {
    const ManifestError invalid{ManifestError::InvalidShardKey{std::string(text)}};
    check(parsed.error() == invalid, "a refused key carries the whole input",
          parsed.error().to_string());
    check(!expected.has_value(), "parse_shard_key refuses only what the rules refuse", text);
    return;
  }
  check(expected.has_value() && *expected == *parsed,
        "parse_shard_key gives the pair the rules give", text);
  const std::string canonical = format_shard_key(parsed->namespace_, parsed->file_id);
  check(canonical.size() == parsed->namespace_.size() + 11, "a shard key is namespace + 11 bytes",
        canonical);
  const auto reparsed = parse_shard_key(canonical);
  check(reparsed && *reparsed == *parsed, "the canonical form parses back to the same pair",
        canonical);
}

void check_format_round_trip(std::string_view namespace_, std::uint32_t file_id) {
  const std::string key = format_shard_key(namespace_, file_id);
  const auto parsed = parse_shard_key(key);
  check(parsed && *parsed == ShardKey{std::string(namespace_), file_id},
        "parse_shard_key(format_shard_key(n, id)) gives n and id", key);
}

}  // namespace
}  // namespace mirrowpine_manifest::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirrowpine_manifest::fuzz;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_parse(text);
  if (size >= 4) {
    const std::uint32_t file_id = static_cast<std::uint32_t>(data[0]) |
                                  static_cast<std::uint32_t>(data[1]) << 8 |
                                  static_cast<std::uint32_t>(data[2]) << 16 |
                                  static_cast<std::uint32_t>(data[3]) << 24;
    check_format_round_trip(text.substr(4), file_id);
  }
  return 0;
}
