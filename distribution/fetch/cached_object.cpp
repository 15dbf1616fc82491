// One object of a file cache, found there or fetched into it.
#include "base/safe_url.hpp"
#include "fetch/cached_object.hpp"

#include <fmt/format.h>

#include <optional>

#include "base/public_error.hpp"
#include "io/file_reading.hpp"
#include "sync/mirror_store.hpp"
#include "transfer/body_sink.hpp"

namespace mirrowpine_manifest::tool {

namespace {

// Streams the object into a temporary file beside its URL and checks its
// size and digest when it is complete; keep() then renames it into place.
class CacheObjectSink final : public transfer::BodySink {
 public:
  CacheObjectSink(const Folder& cache, ObjectRef object, TempFile file)
      : cache_(cache), object_(std::move(object)), file_(std::move(file)) {}

  Result<void> restart() override {
    held_ = 0;
    return file_.truncate();
  }

  Result<void> write(std::span<const std::uint8_t> piece) override {
    if (held_ + piece.size() > object_.size) {
      return fail(EXIT_BAD_INPUT,
                  fmt::format("{}: more than the {} bytes expected", object_.url, object_.size));
    }
    if (auto written = file_.write(piece); !written) return written;
    held_ += piece.size();
    return {};
  }

  std::uint64_t bytes_held() const override { return held_; }

  Result<void> finish() override {
    if (held_ != object_.size) {
      return fail(EXIT_BAD_INPUT, fmt::format("{}: {} bytes but {} expected", object_.url, held_,
                                              object_.size));
    }
    if (auto synced = file_.sync(); !synced) return synced;
    auto written = cache_.open_regular(file_.temporary());
    if (!written) return fail(EXIT_WRITE_FAILED, written.error().message);
    auto found = hash_rest(*written);
    if (!found) return fail(EXIT_WRITE_FAILED, found.error().message);
    if (found->size != held_ || !digest_matches(object_, found->digest)) {
      return fail(EXIT_BAD_INPUT,
                  fmt::format("{}: the bytes do not have the digest {}", object_.url,
                              object_.digest));
    }
    return {};
  }

  Result<void> keep() {
    if (auto committed = file_.commit(); !committed) return committed;
    return cache_.sync_dir(parent_of(object_.url));
  }

 private:
  const Folder& cache_;
  ObjectRef object_;
  TempFile file_;
  std::uint64_t held_ = 0;
};

distribution::CachedFile cached_file(const std::filesystem::path& root, const ObjectRef& object,
                                     bool fetched) {
  return {root / object.url, object.size, fetched};
}

}  // namespace

std::optional<distribution::CachedFile> held_object(const Folder& cache,
                                                    const std::filesystem::path& root,
                                                    const ObjectRef& object) {
  auto held = cache.hash_file(object.url, object.size);
  if (held && held->digest && digest_matches(object, *held->digest))
    return cached_file(root, object, false);
  return std::nullopt;
}

distribution::Result<distribution::CachedFile> cached_object(const Folder& cache,
                                                             const std::filesystem::path& root,
                                                             const Origin& origin,
                                                             const ObjectRef& object,
                                                             distribution::Observer* observer) {
  if (auto held = held_object(cache, root, object)) return std::move(*held);

  const std::string parent = parent_of(object.url);
  if (!parent.empty()) {
    if (auto made = cache.make_folders(parent); !made)
      return std::unexpected(to_public(made.error(), object.url));
  }
  auto file = cache.create_temp(object.url);
  if (!file) return std::unexpected(to_public(file.error(), object.url));
  CacheObjectSink sink(cache, object, std::move(*file));
  const transfer::Transfer transfer{object.url, object.size, &sink, true, nullptr};
  transfer::ProgressCallback progress;
  if (observer) {
    observer->fetching(object.url, object.size);
    progress = [observer](const transfer::FetchProgress& now) {
      observer->transfer({now.bytes_done, now.bytes_total, now.transfers_done,
                          now.transfers_total});
    };
  }
  auto fetched = origin.fetch_objects({&transfer, 1}, progress);
  if (!fetched) return std::unexpected(to_public(fetched.error(), object.url));
  if (auto kept = sink.keep(); !kept) return std::unexpected(to_public(kept.error(), object.url));
  return cached_file(root, object, true);
}

}  // namespace mirrowpine_manifest::tool
