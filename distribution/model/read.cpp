// read_manifest_version, read_manifest and read_catalog: a distribution's
// documents read as a client reads them, or a file the caller names.
#include <mirrowpine_manifest/distribution/read.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <mirrowpine_manifest/distribution/place.hpp>
#include <system_error>
#include <variant>

#include "base/public_error.hpp"
#include "base/no_throw.hpp"
#include "model/distribution.hpp"
#include "places/manifest_place.hpp"
#include "sync/observed_settings.hpp"
#include "trust/trust.hpp"

namespace mirrowpine_manifest::tool {

namespace {

namespace md = distribution;

// A failure concerning `place`, as the public API gives it.
template <class T>
std::unexpected<md::Error> failed(const Result<T>& result, std::string_view place) {
  return std::unexpected(to_public(result.error(), std::string(place)));
}

// Whether `place` names a file to read as it is, not a distribution.
bool is_single_file(std::string_view text, const ManifestPlace& place) {
  std::error_code error;
  return !place.history() && md::place_kind(text) == md::PlaceKind::local &&
         std::filesystem::is_regular_file(std::filesystem::path(text), error);
}

// The distribution at `text` with its manifest read (and, with keys,
// admitted), or none when `text` names a single file.
Result<std::optional<OpenedPlace>> open_distribution(std::string_view text,
                                                     const md::ReadOptions& options,
                                                     md::Observer& observer) {
  auto place = read_manifest_place(text);
  if (!place) return std::unexpected(place.error());
  if (is_single_file(text, *place)) {
    if (!options.trusted_keys.empty())
      return fail(EXIT_USAGE, fmt::format("{}: a file has no signature to check: give the "
                                          "distribution for trusted keys to check",
                                          text));
    return std::optional<OpenedPlace>();
  }
  if (place->history() && !options.trusted_keys.empty()) {
    return fail(EXIT_USAGE, fmt::format("{}: a history entry has no signature: trusted keys "
                                        "check a distribution's current manifest",
                                        text));
  }
  auto opened = open_manifest_place(
      std::move(*place),
      observed_settings(1, options.retries, options.timeout, options.store, observer, {}));
  if (!opened) return std::unexpected(opened.error());
  return std::optional<OpenedPlace>(std::move(*opened));
}

Result<DistributionReader> read_distribution(const OpenedPlace& opened,
                                             const md::ReadOptions& options) {
  std::vector<std::string> paths;
  for (const auto& key : options.trusted_keys) paths.push_back(key.string());
  auto trusted = named_trust(key_settings(paths));
  if (!trusted) return std::unexpected(trusted.error());
  return read_trusted(*opened.documents, *trusted);
}

// What a file that is not a catalog looks like, for the message that
// refuses it.
std::string what_it_looks_like(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return "it is empty";
  const auto first = std::ranges::find_if_not(bytes, [](std::uint8_t byte) {
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r';
  });
  if (first != bytes.end() && *first == '{')
    return "it looks like a JSON document (a manifest?); a catalog starts with \"MWNS\"";
  return "a catalog starts with \"MWNS\"";
}

Result<NamespaceCatalog> read_catalog_file(std::string_view path, std::string_view namespace_) {
  auto bytes = read_user_document(std::filesystem::path(path));
  if (!bytes) return std::unexpected(bytes.error());
  auto catalog = NamespaceCatalog::read_from(*bytes, namespace_);
  if (catalog) return std::move(*catalog);
  if (std::holds_alternative<CatalogError::BadMagic>(catalog.error().value)) {
    return fail(EXIT_BAD_INPUT,
                fmt::format("{}: not a catalog: {}", path, what_it_looks_like(*bytes)));
  }
  return fail(EXIT_BAD_INPUT,
              fmt::format("{}: damaged catalog: {}", path, catalog.error().to_string()));
}

// `manifest`: where the reader's manifest is, for a message.
Result<NamespaceCatalog> read_distribution_catalog(const DistributionReader& reader,
                                                   std::string_view manifest,
                                                   std::string_view namespace_,
                                                   md::Observer& observer) {
  if (reader.version() == 1) {
    return fail(EXIT_USAGE, fmt::format("{}: a manifest of version 1 has no catalogs; show "
                                        "lists its files",
                                        manifest));
  }
  if (auto known = reader.require_namespace(namespace_); !known)
    return std::unexpected(known.error());
  std::vector<DocumentProblem> problems;
  auto files = reader.files(namespace_, problems);
  for (const DocumentProblem& problem : problems) observer.notice(problem.message);
  if (!files) return std::unexpected(files.error());
  return NamespaceCatalog{std::string(namespace_), 0, files->catalog_entries()};
}

}  // namespace

}  // namespace mirrowpine_manifest::tool

namespace mirrowpine_manifest::distribution {

Result<std::uint32_t> read_manifest_version(std::string_view place, const ReadOptions& options,
                                            Observer* observer) {
  return tool::guarded([&]() -> Result<std::uint32_t> {
    using namespace tool;
    if (!options.trusted_keys.empty()) {
      auto manifest = read_manifest(place, options, observer);
      if (!manifest) return std::unexpected(manifest.error());
      return std::visit([](const auto& record) { return record.version; }, *manifest);
    }
    Observer silent;
    auto opened = open_distribution(place, options, observer ? *observer : silent);
    if (!opened) return failed(opened, place);
    auto bytes = *opened ? (*opened)->documents->read_document(MANIFEST_NAME)
                         : read_user_document(std::filesystem::path(place));
    if (!bytes) return failed(bytes, place);
    const std::string where = *opened ? (*opened)->documents->describe(MANIFEST_NAME)
                                      : std::string(place);
    auto probe = ManifestVersionProbe::from_json(as_text(*bytes));
    if (!probe)
      return std::unexpected(Error{ErrorKind::bad_input, where,
                                   fmt::format("{}: {}", where, probe.error().to_string())});
    return probe->version;
  });
}

Result<AnyManifest> read_manifest(std::string_view place, const ReadOptions& options,
                                  Observer* observer) {
  return tool::guarded([&]() -> Result<AnyManifest> {
    using namespace tool;
    Observer silent;
    auto opened = open_distribution(place, options, observer ? *observer : silent);
    if (!opened) return failed(opened, place);
    if (!*opened) {
      return to_public(load_manifest_file(std::filesystem::path(place)), std::string(place));
    }
    auto reader = read_distribution(**opened, options);
    if (!reader) return failed(reader, place);
    return reader->manifest();
  });
}

Result<NamespaceCatalog> read_catalog(std::string_view place, std::string_view namespace_,
                                      const ReadOptions& options, Observer* observer) {
  return tool::guarded([&]() -> Result<NamespaceCatalog> {
    using namespace tool;
    Observer silent;
    Observer& told = observer ? *observer : silent;
    auto opened = open_distribution(place, options, told);
    if (!opened) return failed(opened, place);
    if (!*opened) return to_public(read_catalog_file(place, namespace_), std::string(place));
    auto reader = read_distribution(**opened, options);
    if (!reader) return failed(reader, place);
    const std::string manifest = (*opened)->documents->describe(MANIFEST_NAME);
    return to_public(read_distribution_catalog(*reader, manifest, namespace_, told),
                     std::string(place));
  });
}

}  // namespace mirrowpine_manifest::distribution
