// Files fetched on demand into a local cache (file_cache.hpp): the manifest
// refreshed and admitted as sync admits it, the namespace's catalog read from
// the cache or fetched into it, the object hashed in the cache or fetched
// into it and checked before it is renamed into place.
#include <mirrowpine_manifest/distribution/file_cache.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "base/public_error.hpp"
#include "base/no_throw.hpp"
#include "fetch/cache_documents.hpp"
#include "fetch/cached_object.hpp"
#include "io/file_reading.hpp"
#include "io/folder.hpp"
#include "model/layout.hpp"
#include "model/listing.hpp"
#include "places/origin.hpp"
#include "sync/incoming.hpp"
#include "trust/signature_document.hpp"
#include "trust/trust.hpp"

namespace mirrowpine_manifest::distribution {

namespace tool = mirrowpine_manifest::tool;

struct FileCache::State {
  State(std::filesystem::path root_path, tool::Folder folder)
      : root(std::move(root_path)), cache(std::move(folder)) {}

  std::filesystem::path root;
  tool::Folder cache;
  tool::TrustSettings trust;
  std::unique_ptr<tool::Origin> origin;
  Observer* observer = nullptr;  // of the call under way, for retries
  bool refreshed = false;
  // The manifest the cache holds, admitted by this FileCache.
  std::vector<std::uint8_t> manifest;
  std::optional<tool::Admission> accepted;
};

namespace {

Error stopped(const tool::Folder& cache) {
  Error error = tool::to_public({tool::EXIT_BAD_INPUT, "stopped before it was done"},
                                cache.describe(""));
  error.kind = ErrorKind::stopped;
  return error;
}

// The manifest the cache holds now, or none.
tool::Result<std::optional<std::vector<std::uint8_t>>> held_manifest(const tool::Folder& cache) {
  auto found = cache.find_regular(tool::MANIFEST_NAME);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<std::vector<std::uint8_t>>();
  auto bytes = cache.read_document(tool::MANIFEST_NAME);
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<std::vector<std::uint8_t>>(std::move(*bytes));
}

// Whether the cache holds `fetched` already, its signature document too.
bool holds_already(const tool::Folder& cache, const std::optional<std::vector<std::uint8_t>>& held,
                   const tool::FetchedManifest& fetched) {
  if (!held || *held != *fetched.bytes || !fetched.signature) return false;
  auto signature = cache.read_document(tool::SIGNATURE_NAME, sign::MAX_SIGNATURE_DOCUMENT_BYTES);
  return signature && *signature == *fetched.signature;
}

}  // namespace

FileCache::FileCache(std::unique_ptr<State> state) : state_(std::move(state)) {}
FileCache::FileCache(FileCache&&) noexcept = default;
FileCache& FileCache::operator=(FileCache&&) noexcept = default;
FileCache::~FileCache() = default;

Result<FileCache> FileCache::open(const FileCacheOptions& options) {
  return tool::guarded([&]() -> Result<FileCache> {
    auto cache = tool::Folder::create(options.cache);
    if (!cache) return std::unexpected(tool::to_public(cache.error(), options.cache.string()));
    if (auto made = cache->make_folders(tool::STATE_FOLDER); !made)
      return std::unexpected(tool::to_public(made.error(), options.cache.string()));
    auto state = std::make_unique<State>(options.cache, std::move(*cache));
    state->trust = tool::trust_settings_of(options);
    tool::transfer::FetchSettings settings;
    settings.jobs = 1;
    settings.max_retries = std::max(options.retries, 0);
    settings.attempt_timeout = options.timeout;
    settings.on_retry = [raw = state.get()](std::string_view failure,
                                            std::chrono::milliseconds wait) {
      if (raw->observer) raw->observer->retry(failure, wait);
    };
    auto origin = tool::open_origin(options.origin, settings);
    if (!origin) return std::unexpected(tool::to_public(origin.error(), options.origin));
    state->origin = std::move(*origin);
    return FileCache(std::move(state));
  });
}

Result<void> FileCache::refresh(std::stop_token stop) {
  return tool::guarded([&]() -> Result<void> {
    State& state = *state_;
    const tool::Folder& cache = state.cache;
    const std::string where = cache.describe("");
    if (stop.stop_requested()) return std::unexpected(stopped(cache));
    auto lock = cache.lock(tool::LOCK_FILE, {.wait = true, .stop = stop});
    if (!lock) return std::unexpected(tool::to_public(lock.error(), where));
    auto trust = tool::mirror_trust(state.trust, false, &cache);
    if (!trust) return std::unexpected(tool::to_public(trust.error(), where));
    const tool::DocumentSource& origin = state.origin->documents();
    auto held = held_manifest(cache);
    if (!held) return std::unexpected(tool::to_public(held.error(), where));
    // Unsigned, the manifest is taken as it is: its signature, if any, is not
    // fetched, as nothing would check it.  With trusted keys it is admitted as
    // sync admits it: the signature document first, then the manifest under
    // the size it pins.
    tool::Result<tool::FetchedManifest> fetched = tool::FetchedManifest{};
    if (!trust->trusted.any()) {
      auto fresh = origin.read_document(tool::MANIFEST_NAME);
      if (!fresh) return std::unexpected(tool::to_public(fresh.error()));
      if (*held && **held == *fresh) {
        state.manifest = std::move(*fresh);
        state.accepted.reset();
        state.refreshed = true;
        return {};
      }
      fetched->bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(*fresh));
    } else {
      fetched = tool::admit_manifest(origin, *trust, false);
    }
    if (!fetched) return std::unexpected(tool::to_public(fetched.error()));
    if (stop.stop_requested()) return std::unexpected(stopped(cache));
    if (!holds_already(cache, *held, *fetched)) {
      if (auto placed = tool::place_manifest(cache, *held, *fetched); !placed)
        return std::unexpected(tool::to_public(placed.error(), where));
    }
    state.manifest = *fetched->bytes;
    state.accepted = std::move(fetched->accepted);
    state.refreshed = true;
    return {};
  });
}

Result<CachedFile> FileCache::get(const ShardKey& file, Observer* observer,
                                  std::stop_token stop) {
  return tool::guarded([&]() -> Result<CachedFile> {
    if (!state_->refreshed) {
      if (auto refreshed = refresh(stop); !refreshed) return std::unexpected(refreshed.error());
    }
    State& state = *state_;
    const tool::Folder& cache = state.cache;
    if (stop.stop_requested()) return std::unexpected(stopped(cache));
    auto lock = cache.lock(tool::LOCK_FILE, {.wait = true, .stop = stop});
    if (!lock) return std::unexpected(tool::to_public(lock.error(), cache.describe("")));
    auto object = tool::look_up(cache, state.origin->documents(), state.manifest, state.accepted, file);
    if (!object) return std::unexpected(object.error());
    if (stop.stop_requested()) return std::unexpected(stopped(cache));
    state.observer = observer;
    auto copy = tool::cached_object(cache, state.root, *state.origin, *object, observer);
    state.observer = nullptr;
    return copy;
  });
}

}  // namespace mirrowpine_manifest::distribution
