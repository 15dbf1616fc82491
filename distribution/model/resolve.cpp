// The object of one file, for resolve.
#include <fmt/format.h>
#include <mirrowpine_manifest/distribution/resolve.hpp>

#include <variant>

#include "base/public_error.hpp"
#include "base/no_throw.hpp"
#include "model/layout.hpp"
#include "model/listing.hpp"
#include "places/origin.hpp"

namespace mirrowpine_manifest::tool {

namespace {

Result<distribution::ResolvedFile> resolve_in(const DocumentSource& source,
                                              const ShardKey& key) {
  auto reader = DistributionReader::open(source);
  if (!reader) return std::unexpected(reader.error());
  const std::string manifest = source.describe(MANIFEST_NAME);
  if (auto known = reader->require_namespace(key.namespace_); !known)
    return std::unexpected(known.error());
  std::vector<DocumentProblem> problems;
  auto files = reader->files(key.namespace_, problems);
  if (!files) return std::unexpected(files.error());
  const std::optional<std::size_t> found = files->find(key.file_id);
  if (!found) {
    return fail(EXIT_PROBLEMS, fmt::format("{}: no file {} in the distribution", manifest,
                                           format_shard_key(key.namespace_, key.file_id)));
  }
  const ObjectRef object = files->object(*found);
  if (auto checked = check_document_url(object.url, manifest); !checked)
    return std::unexpected(checked.error());
  distribution::ResolvedFile resolved{object.url, source.describe(object.url), object.size,
                                      object.digest, object.truncated, std::nullopt};
  if (const auto* v1 = std::get_if<Manifest>(&reader->manifest()))
    resolved.in_boot_archive = v1->boot_covers(key);
  return resolved;
}

}  // namespace

}  // namespace mirrowpine_manifest::tool

namespace mirrowpine_manifest::distribution {

Result<ResolvedFile> resolve(std::string_view origin, const ShardKey& file,
                             Observer* observer, const StoreSettings& store) {
  return tool::guarded([&]() -> Result<ResolvedFile> {
    tool::transfer::FetchSettings settings;
    settings.store = store;
    if (observer) {
      settings.on_retry = [observer](std::string_view failure, std::chrono::milliseconds wait) {
        observer->retry(failure, wait);
      };
    }
    auto opened = tool::open_origin(origin, settings);
    if (!opened) return std::unexpected(tool::to_public(opened.error(), std::string(origin)));
    return tool::to_public(tool::resolve_in((*opened)->documents(), file), std::string(origin));
  });
}

}  // namespace mirrowpine_manifest::distribution
