// Placing a cache's manifest; looking a file up through its catalog.
#include "base/safe_url.hpp"
#include "fetch/cache_documents.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "base/public_error.hpp"
#include "io/file_reading.hpp"
#include "model/distribution.hpp"
#include "model/layout.hpp"
#include "trust/trust.hpp"

namespace mirrowpine_manifest::tool {

namespace {

// Writes `bytes` as the file `url` beneath `cache`, durably, replacing it.
Result<void> write_document(const Folder& cache, std::string_view url,
                            std::span<const std::uint8_t> bytes) {
  const std::string parent = parent_of(url);
  if (!parent.empty()) {
    if (auto made = cache.make_folders(parent); !made) return std::unexpected(made.error());
  }
  auto file = cache.create_temp(url);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->write(bytes); !written) return written;
  if (auto committed = file->commit(); !committed) return committed;
  return cache.sync_dir(parent);
}

// Whether the cached catalog at `url` has the bytes a pin gives it.
bool holds_pinned(const Folder& cache, const std::optional<Admission>& accepted,
                  std::string_view url) {
  if (!accepted) return false;
  for (const DocumentFacts& pin : catalog_pins(*accepted)) {
    if (pin.url != url) continue;
    auto found = cache.hash_file(url, pin.size);
    return found && found->digest && *found->digest == pin.digest;
  }
  return false;
}

// Removes the catalogs of the manifest the cache held, but for those the new
// signature pins with the bytes they have.
Result<void> drop_old_catalogs(const Folder& cache,
                               const std::optional<std::vector<std::uint8_t>>& held,
                               const std::optional<Admission>& accepted) {
  if (!held) return {};
  auto manifest = decode_manifest_text(as_text(*held));
  if (!manifest) return {};  // a damaged manifest names nothing to trust
  for (const std::string& url : catalog_urls_of(*manifest)) {
    if (!document_url_refusal(url).empty()) continue;
    if (holds_pinned(cache, accepted, url)) continue;
    auto removed = cache.remove_file_if_present(url);
    if (!removed) return std::unexpected(removed.error());
  }
  return {};
}

// Catalogs for a cache's look-up: the cache's copy when it has one and is
// allowed to use it, else the origin's, kept beside the document as it
// arrives so that keep() can put it in place once it has decoded.
class CacheDocuments final : public DocumentSource {
 public:
  CacheDocuments(const Folder& cache, const DocumentSource& origin)
      : cache_(cache), origin_(origin) {}

  void bypass_cache() { use_cache_ = false; }
  bool read_cached() const { return read_cached_; }

  Result<std::vector<std::uint8_t>> read_document(std::string_view url) const override {
    return origin_.read_document(url);
  }

  Result<void> read_document_pieces(std::string_view url,
                                    const DocumentPieces& into) const override {
    if (use_cache_) {
      auto found = cache_.find_regular(url);
      if (found && *found) {
        read_cached_ = true;
        return cache_.read_document_pieces(url, into);
      }
    }
    const std::string parent = parent_of(url);
    if (!parent.empty()) {
      if (auto made = cache_.make_folders(parent); !made) return std::unexpected(made.error());
    }
    auto file = cache_.create_temp(url);
    if (!file) return std::unexpected(file.error());
    fetched_.emplace(std::move(*file));
    const DocumentPieces kept{[&](std::uint64_t length) -> Result<void> {
                                if (auto emptied = fetched_->truncate(); !emptied) return emptied;
                                return into.begin(length);
                              },
                              [&](std::span<const std::uint8_t> piece) -> Result<void> {
                                if (auto written = fetched_->write(piece); !written)
                                  return written;
                                return into.piece(piece);
                              },
                              into.end};
    return origin_.read_document_pieces(url, kept);
  }

  std::string describe(std::string_view url) const override { return origin_.describe(url); }

  // Puts the catalog fetched from the origin, if any, in place.
  Result<void> keep() {
    if (!fetched_) return {};
    const std::string parent = parent_of(fetched_->destination());
    if (auto committed = fetched_->commit(); !committed) return committed;
    fetched_.reset();
    return cache_.sync_dir(parent);
  }

 private:
  const Folder& cache_;
  const DocumentSource& origin_;
  bool use_cache_ = true;
  mutable bool read_cached_ = false;
  mutable std::optional<TempFile> fetched_;
};

// The object of `file` through `documents`, as a public error when it is not
// to be had.
distribution::Result<ObjectRef> find_object(const DocumentSource& documents,
                                            const std::vector<std::uint8_t>& manifest,
                                            const std::optional<Admission>& accepted,
                                            const ShardKey& file) {
  const std::string key = format_shard_key(file.namespace_, file.file_id);
  auto reader = DistributionReader::from_bytes(documents, manifest);
  if (!reader) return std::unexpected(to_public(reader.error()));
  if (accepted) reader->pin_catalogs(catalog_pins(*accepted));
  if (std::ranges::find(reader->namespaces(), file.namespace_) == reader->namespaces().end()) {
    return std::unexpected(to_public(
        {EXIT_PROBLEMS, fmt::format("no namespace {} in the distribution", file.namespace_)}, key));
  }
  std::vector<DocumentProblem> problems;
  auto files = reader->files(file.namespace_, problems);
  if (!files) return std::unexpected(to_public(files.error()));
  const std::optional<std::size_t> found = files->find(file.file_id);
  if (!found) {
    return std::unexpected(
        to_public({EXIT_PROBLEMS, fmt::format("no file {} in the distribution", key)}, key));
  }
  ObjectRef object = files->object(*found);
  if (auto checked = check_document_url(object.url, documents.describe(MANIFEST_NAME)); !checked)
    return std::unexpected(to_public(checked.error(), object.url));
  return object;
}

}  // namespace

Result<void> place_manifest(const Folder& cache, const std::optional<std::vector<std::uint8_t>>& held,
                            const FetchedManifest& fetched) {
  if (auto dropped = drop_old_catalogs(cache, held, fetched.accepted); !dropped) return dropped;
  if (auto recorded = update_trust_state(cache, fetched, false); !recorded)
    return recorded;
  if (fetched.signature) {
    // Signing the manifest in place as well, as a mirror's document does.
    const auto signature =
        signature_to_place(FolderSource(cache), held, *fetched.signature, *fetched.bytes);
    if (auto written = write_document(cache, SIGNATURE_NAME, signature); !written)
      return written;
  } else {
    auto removed = cache.remove_file_if_present(SIGNATURE_NAME);
    if (!removed) return std::unexpected(removed.error());
  }
  return write_document(cache, MANIFEST_NAME, *fetched.bytes);
}

distribution::Result<ObjectRef> look_up(const Folder& cache, const DocumentSource& origin,
                                        const std::vector<std::uint8_t>& manifest,
                                        const std::optional<Admission>& accepted,
                                        const ShardKey& file) {
  CacheDocuments documents(cache, origin);
  auto object = find_object(documents, manifest, accepted, file);
  if (!object && object.error().kind != distribution::ErrorKind::not_found &&
      documents.read_cached()) {
    // The cached catalog is damaged or not the pinned one: fetch it again.
    CacheDocuments fresh(cache, origin);
    fresh.bypass_cache();
    object = find_object(fresh, manifest, accepted, file);
    if (object) {
      if (auto kept = fresh.keep(); !kept) return std::unexpected(to_public(kept.error()));
    }
    return object;
  }
  // A catalog that decoded is kept even when it lacks the file.
  if (object || object.error().kind == distribution::ErrorKind::not_found) {
    if (auto kept = documents.keep(); !kept) return std::unexpected(to_public(kept.error()));
  }
  return object;
}

}  // namespace mirrowpine_manifest::tool
