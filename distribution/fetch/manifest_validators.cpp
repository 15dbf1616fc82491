// The manifest's validators: three lines, the manifest's SHA-256, the ETag
// and the Last-Modified value (either may be empty).
#include "fetch/manifest_validators.hpp"

#include <mirrowpine_manifest/digest.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace mirrowpine_manifest::tool {

namespace {

// A validator is sent back in a request header: it must be short, and hold
// no control character that could end the header line.
constexpr std::size_t kLongestValidator = 1024;

// An empty value passes, which read_validators relies on since either line may be empty. A tab
// (0x09) is refused like a newline.
bool fits_a_header(std::string_view value) {
  return value.size() <= kLongestValidator && std::ranges::all_of(value, [](char c) {
           const auto byte = static_cast<unsigned char>(c);
           // The cast matters where char is signed: a byte such as 0xe9 would be negative there
           // and fail the lower bound.
           return byte >= 0x20 && byte != 0x7f;
         });
}

// Returns views into `text`, which has to outlive them. A final newline starts no further line, so
// "d\ne\n\n" gives "d", "e" and "". Splitting stops at four lines, enough to show that there are
// not three.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty() && lines.size() < 4) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

}  // namespace

transfer::Conditional read_validators(const Folder& cache,
                                      std::span<const std::uint8_t> manifest) {
  // The cap is 3 * 1025 = 3075 bytes: three lines of the longest validator, each with its newline.
  auto bytes = cache.read_document(VALIDATORS_FILE, 3 * (kLongestValidator + 1));
  if (!bytes) return {};
  const std::string text(bytes->begin(), bytes->end());
  const std::vector<std::string_view> lines = lines_of(text);
  // The digest ties the validators to these very bytes. Sent with another manifest, they could
  // bring a 304 for content the cache does not hold.
  if (lines.size() != 3 || lines[0] != sha256_hex(manifest)) return {};
  if (!fits_a_header(lines[1]) || !fits_a_header(lines[2])) return {};
  return transfer::Conditional{std::string(lines[1]), std::string(lines[2]), false};
}

Result<void> write_validators(const Folder& cache, std::span<const std::uint8_t> manifest,
                              const transfer::Conditional& conditional) {
  // Refusing control characters also protects the file's layout, since a newline inside a value
  // would add a line.
  const bool usable = fits_a_header(conditional.etag) && fits_a_header(conditional.last_modified);
  if (!usable || (conditional.etag.empty() && conditional.last_modified.empty())) {
    auto removed = cache.remove_file_if_present(VALIDATORS_FILE);
    if (!removed) return std::unexpected(removed.error());
    return {};
  }
  const std::string text =
      sha256_hex(manifest) + "\n" + conditional.etag + "\n" + conditional.last_modified + "\n";
  auto file = cache.create_temp(VALIDATORS_FILE);
  if (!file) return std::unexpected(file.error());
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto written = file->write(bytes); !written) return written;
  return file->commit();
}

}  // namespace mirrowpine_manifest::tool
