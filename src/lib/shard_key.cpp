// Shard keys: the file-id text, the shard key text, its parser, and the
// diagnostic text forms of the key pairs and of ManifestError.
#include "mirrowpine_manifest/shard_key.hpp"

#include <cstddef>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include "lib/diagnostic_text.hpp"
#include "lib/hex.hpp"

namespace mirrowpine_manifest {
namespace {

constexpr std::size_t kFileIdHexLength = 10;  // "0x" + eight digits

// Writes the ten characters of the file-id text to `out`.
void write_file_id_hex(char* out, std::uint32_t file_id) {
  out[0] = '0';
  out[1] = 'x';
  for (std::size_t i = kFileIdHexLength; i-- > 2;) {
    out[i] = detail::kUpperHexDigits[file_id & 0xF];
    file_id >>= 4;
  }
}

// The value of the part after the colon: "0x" or "0X", then one optional "+",
// then hex digits whose value fits in 32 bits.  The bound is checked before
// each digit is taken in, so any number of leading zeros is fine and nothing
// wraps.
std::optional<std::uint32_t> parse_file_id(std::string_view rest) {
  if (rest.size() < 2 || rest[0] != '0' || (rest[1] != 'x' && rest[1] != 'X')) {
    return std::nullopt;
  }
  std::string_view digits = rest.substr(2);
  if (digits.empty() || digits == "+" || digits == "-") return std::nullopt;
  if (digits.front() == '+') digits.remove_prefix(1);

  constexpr std::uint32_t kLargestBeforeShift = std::numeric_limits<std::uint32_t>::max() >> 4;
  std::uint32_t value = 0;
  for (const char c : digits) {
    const int digit = detail::hex_digit_value(c);
    if (digit < 0 || value > kLargestBeforeShift) return std::nullopt;
    value = (value << 4) | static_cast<std::uint32_t>(digit);
  }
  return value;
}

std::string key_text(std::string_view name, std::string_view namespace_, std::uint32_t file_id) {
  detail::StructText text(name);
  text.text_field("namespace", namespace_).number_field("file_id", file_id);
  return std::move(text).close();
}

}  // namespace

std::string file_id_hex(std::uint32_t file_id) {
  std::string text(kFileIdHexLength, '\0');
  write_file_id_hex(text.data(), file_id);
  return text;
}

std::string format_shard_key(std::string_view namespace_, std::uint32_t file_id) {
  std::string key(namespace_.size() + 1 + kFileIdHexLength, '\0');
  namespace_.copy(key.data(), namespace_.size());
  key[namespace_.size()] = ':';
  write_file_id_hex(key.data() + namespace_.size() + 1, file_id);
  return key;
}

std::expected<ShardKey, ManifestError> parse_shard_key(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon != std::string_view::npos) {
    if (const std::optional<std::uint32_t> file_id = parse_file_id(text.substr(colon + 1))) {
      return ShardKey{std::string(text.substr(0, colon)), *file_id};
    }
  }
  return std::unexpected(ManifestError{ManifestError::InvalidShardKey{std::string(text)}});
}

std::string ShardKeyView::to_string() const {
  return key_text("ShardKeyView", namespace_, file_id);
}

std::string ShardKey::to_string() const { return key_text("ShardKey", namespace_, file_id); }

std::string ManifestError::to_string() const {
  return std::visit(
      [](const auto& error) {
        std::string out;
        if constexpr (std::is_same_v<std::decay_t<decltype(error)>, InvalidShardKey>) {
          out = "InvalidShardKey(";
          detail::append_quoted(out, error.text);
        } else {
          out = "UnsupportedVersion(" + std::to_string(error.version);
        }
        out.push_back(')');
        return out;
      },
      value);
}

}  // namespace mirrowpine_manifest
