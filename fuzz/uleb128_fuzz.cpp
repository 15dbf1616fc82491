// read_uleb128 at every position of arbitrary bytes, against a plain reading
// of the format: on success the position moves past the 1 to 10 bytes read
// and write_uleb128 re-encodes the value to its minimal form, which decodes
// to the same value; on failure the position does not move.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "mirrowpine_manifest/catalog.hpp"

namespace mirrowpine_manifest::fuzz {
namespace {

struct Decoded {
  std::uint64_t value = 0;
  std::size_t length = 0;
};

// Byte k gives its low 7 bits at bit 7k; the tenth byte only its lowest bit,
// and it must end the number.
std::optional<Decoded> plain_decode(std::span<const std::uint8_t> bytes, std::size_t position) {
  std::uint64_t value = 0;
  for (std::size_t k = 0; k < 10; ++k) {
    if (position >= bytes.size() || bytes.size() - position <= k) return std::nullopt;
    const std::uint8_t byte = bytes[position + k];
    const std::uint64_t bits = k < 9 ? (byte & 0x7Fu) : (byte & 0x01u);
    value |= bits << (7 * k);
    if ((byte & 0x80) == 0) return Decoded{value, k + 1};
  }
  return std::nullopt;
}

std::size_t minimal_length(std::uint64_t value) {
  std::size_t length = 1;
  for (; value >= 0x80; value >>= 7) ++length;
  return length;
}

void check_encoding(std::uint64_t value) {
  std::vector<std::uint8_t> encoded = {0xAB};  // appends after what is there
  write_uleb128(encoded, value);
  check(encoded.size() == 1 + minimal_length(value), "write_uleb128 writes the minimal form",
        std::to_string(value));
  std::size_t position = 1;
  const auto decoded = read_uleb128(encoded, position);
  check(decoded && *decoded == value && position == encoded.size(),
        "a written number decodes to itself, consuming every byte written",
        std::to_string(value));
}

void check_decode_at(std::span<const std::uint8_t> bytes, std::size_t start) {
  std::size_t position = start;
  const auto value = read_uleb128(bytes, position);
  const std::optional<Decoded> expected = plain_decode(bytes, start);
  if (!value) {
    check(position == start, "a failed read leaves the position unchanged");
    check(!expected.has_value(), "read_uleb128 fails only where the format has no number");
    return;
  }
  check(expected && expected->value == *value && position - start == expected->length,
        "read_uleb128 decodes the format's number and moves past it");
  check(position - start >= 1 && position - start <= 10, "a number takes 1 to 10 bytes");
  check(minimal_length(*value) <= position - start, "no form is shorter than the minimal one");
  check_encoding(*value);
}

}  // namespace
}  // namespace mirrowpine_manifest::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirrowpine_manifest::fuzz;
  const std::span<const std::uint8_t> bytes(data, size);
  for (std::size_t start = 0; start <= size + 1; ++start) check_decode_at(bytes, start);
  if (size >= 8) {
    std::uint64_t raw = 0;
    for (std::size_t i = 0; i < 8; ++i) raw |= static_cast<std::uint64_t>(data[i]) << (8 * i);
    check_encoding(raw);
  }
  return 0;
}
