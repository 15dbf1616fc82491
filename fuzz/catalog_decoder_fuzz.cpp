// CatalogDecoder against NamespaceCatalog::read_from on arbitrary bytes: the
// decoder, fed the bytes in pieces the input chooses, gives exactly what
// read_from gives on the whole of them (the same catalog, or the same error
// with the same fields).  The bytes are compared as they are and again with a
// correct trailer (CRC and magic), so that mutations reach the entry decoder.
//
// Input: one byte n, then n % 8 piece lengths of one byte each (0 for an
// empty piece), then the catalog bytes.  The lengths are used in turn, over
// and over, until the bytes run out; when none is above 0, the bytes are one
// piece.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog_trailer.hpp"
#include "fuzz_check.hpp"
#include "mirrowpine_manifest/catalog.hpp"
#include "mirrowpine_manifest/catalog_decoder.hpp"

namespace mirrowpine_manifest::fuzz {
namespace {

constexpr std::string_view kNamespace = "vyl/portal";
constexpr std::size_t kMaxPieceLengths = 8;

using Result = std::expected<NamespaceCatalog, CatalogError>;

std::string shown(const Result& result) {
  return result ? result->to_string() : result.error().to_string();
}

Result decode_in_pieces(std::span<const std::uint8_t> bytes,
                        std::span<const std::uint8_t> piece_lengths) {
  CatalogDecoder decoder(bytes.size());
  const bool any_bytes = std::ranges::any_of(piece_lengths, [](std::uint8_t n) { return n > 0; });
  std::size_t at = 0;
  for (std::size_t i = 0; any_bytes && at < bytes.size(); ++i) {
    const std::size_t taken =
        std::min<std::size_t>(piece_lengths[i % piece_lengths.size()], bytes.size() - at);
    decoder.feed(bytes.subspan(at, taken));
    at += taken;
  }
  decoder.feed(bytes.subspan(at));  // the rest: none, or all when no length is above 0
  return std::move(decoder).finish(kNamespace);
}

void check_same(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> piece_lengths) {
  const Result whole = NamespaceCatalog::read_from(bytes, kNamespace);
  const Result pieces = decode_in_pieces(bytes, piece_lengths);
  check(pieces == whole, "the decoder fed in pieces gives what read_from gives",
        "pieces: " + shown(pieces) + "\n  whole: " + shown(whole));
}

}  // namespace
}  // namespace mirrowpine_manifest::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirrowpine_manifest::fuzz;
  const std::span<const std::uint8_t> input(data, size);
  if (input.empty()) return 0;
  const std::size_t count = std::min<std::size_t>(input[0] % kMaxPieceLengths, input.size() - 1);
  const auto piece_lengths = input.subspan(1, count);
  const auto bytes = input.subspan(1 + count);
  check_same(bytes, piece_lengths);
  check_same(with_correct_trailer(bytes), piece_lengths);
  return 0;
}
