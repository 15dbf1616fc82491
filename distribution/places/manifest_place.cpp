// The current manifest or a history entry of a distribution.
#include "places/manifest_place.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <mirrowpine_manifest/distribution/place.hpp>

#include "model/layout.hpp"

namespace mirrowpine_manifest::tool {

namespace {

// The distribution before "/manifests/NNNNNNNN.json": a folder's name
// without its last '/' ("." for none), a URL's with it.
std::string distribution_of(std::string_view text, std::size_t entry_start) {
  // The cut keeps the '/' before the history folder: "dist/manifests/00000003.json" has
  // entry_start 5 and gives "dist/", which becomes "dist" for a folder.
  std::string_view origin = text.substr(0, entry_start);
  if (distribution::place_kind(text) == distribution::PlaceKind::local) {
    // A lone "/" is kept, since stripping it would turn the root folder into ".".
    if (origin.size() > 1 && origin.ends_with('/')) origin.remove_suffix(1);
    if (origin.empty()) return ".";
  }
  return std::string(origin);
}

// PLACE@N, when `text` ends in '@' and digits.
std::optional<Result<ManifestPlace>> numbered_entry(std::string_view text) {
  // The last '@' decides, so "a@b@3" is entry 3 of "a@b".
  const std::size_t at = text.rfind('@');
  // An empty optional means the text is not of this form, and the caller goes on to try the
  // others; "dist@" ends up as a plain place.
  if (at == std::string_view::npos || at + 1 == text.size()) return std::nullopt;
  const std::string_view digits = text.substr(at + 1);
  if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t number = 0;
  const auto read = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // Digits too large for 32 bits leave `number` at 0 and set `ec`, so they are refused here too.
  // Leading zeros are accepted: "dist@007" is entry 7.
  if (read.ec != std::errc() || number == 0 || number > LAST_HISTORY_NUMBER) {
    return fail(EXIT_USAGE, fmt::format("{}: no history entry {}: entries are numbered from 1 "
                                        "to {}",
                                        text, digits, LAST_HISTORY_NUMBER));
  }
  if (at == 0) return fail(EXIT_USAGE, fmt::format("{}: give the distribution before '@'", text));
  return ManifestPlace{std::string(text.substr(0, at)), history_url(number)};
}

}  // namespace

Result<ManifestPlace> read_manifest_place(std::string_view text) {
  // A refusal is returned as well as a match, so "dist@0" fails here and is never tried as a
  // folder of that name.
  if (auto numbered = numbered_entry(text)) return std::move(*numbered);
  const std::size_t slash = text.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  const std::string folder = fmt::format("{}/", HISTORY_FOLDER);
  // The subtraction wraps when the text is shorter than folder and name together. The size test
  // below must therefore stay ahead of the uses of entry_start, as substr throws on a start beyond
  // the end.
  const std::size_t entry_start = text.size() - folder.size() - name.size();
  if (history_number(name) && text.size() >= folder.size() + name.size() &&
      text.substr(entry_start, folder.size()) == folder &&
      (entry_start == 0 || text[entry_start - 1] == '/')) {
    return ManifestPlace{distribution_of(text, entry_start), fmt::format("{}{}", folder, name)};
  }
  return ManifestPlace{std::string(text)};
}

Result<std::vector<std::uint8_t>> ManifestAt::read_document(std::string_view url) const {
  return documents_->read_document(mapped(url));
}

Result<std::vector<std::uint8_t>> ManifestAt::read_capped_document(
    std::string_view url, std::uint64_t max_bytes) const {
  return documents_->read_capped_document(mapped(url), max_bytes);
}

Result<void> ManifestAt::read_document_pieces(std::string_view url,
                                              const DocumentPieces& into) const {
  return documents_->read_document_pieces(mapped(url), into);
}

std::string ManifestAt::describe(std::string_view url) const {
  return documents_->describe(mapped(url));
}

Result<OpenedPlace> open_manifest_place(ManifestPlace place,
                                        const transfer::FetchSettings& settings) {
  auto origin = open_origin(place.origin, settings);
  if (!origin) return std::unexpected(origin.error());
  // ManifestAt keeps a pointer to the origin's documents. Moving the unique_ptr below does not
  // move the Origin itself, so the pointer stays good. The manifest URL is copied here, before
  // `place` is moved.
  auto documents = std::make_unique<ManifestAt>((*origin)->documents(), place.manifest_url);
  return OpenedPlace{std::move(place), std::move(*origin), std::move(documents)};
}

Result<OpenedPlace> open_manifest_place(std::string_view text,
                                        const transfer::FetchSettings& settings) {
  auto place = read_manifest_place(text);
  if (!place) return std::unexpected(place.error());
  return open_manifest_place(std::move(*place), settings);
}

}  // namespace mirrowpine_manifest::tool
