// Reading file ids and shard keys that a person wrote.
#include <mirrowpine_manifest/distribution/file_id_text.hpp>

#include <string>

namespace mirrowpine_manifest::distribution {

namespace {

constexpr std::size_t MAX_FILE_ID_DIGITS = 8;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::uint32_t> read_file_id(std::string_view text) {
  if (!text.starts_with("0x") && !text.starts_with("0X")) return std::nullopt;
  const std::string_view digits = text.substr(2);
  if (digits.empty() || digits.size() > MAX_FILE_ID_DIGITS) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : digits) {
    const int digit = hex_value(c);
    if (digit < 0) return std::nullopt;
    value = (value << 4) | static_cast<std::uint32_t>(digit);
  }
  return value;
}

std::optional<ShardKey> read_shard_key(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::optional<std::uint32_t> file_id = read_file_id(text.substr(colon + 1));
  if (!file_id) return std::nullopt;
  return ShardKey{std::string(text.substr(0, colon)), *file_id};
}

}  // namespace mirrowpine_manifest::distribution
