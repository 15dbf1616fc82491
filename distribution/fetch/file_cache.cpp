// Files fetched on demand into a local cache (file_cache.hpp): the manifest
// refreshed and admitted as sync admits it, the namespace's catalog read from
// the cache or fetched into it, the object hashed in the cache or fetched
// into it and checked before it is renamed into place.
#include <mirrowpine_manifest/distribution/file_cache.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include <mirrowpine_manifest/digest.hpp>

#include "base/public_error.hpp"
#include "base/no_throw.hpp"
#include "fetch/cache_documents.hpp"
#include "fetch/cached_object.hpp"
#include "fetch/manifest_validators.hpp"
#include "io/file_reading.hpp"
#include "io/folder.hpp"
#include "model/layout.hpp"
#include "model/listing.hpp"
#include "places/origin.hpp"
#include "sync/incoming.hpp"
#include "trust/signature_document.hpp"
#include "transfer/request_options.hpp"
#include "trust/trust.hpp"

namespace mirrowpine_manifest::distribution {

namespace tool = mirrowpine_manifest::tool;

struct FileCache::State {
  State(std::filesystem::path root_path, tool::Folder folder)
      : root(std::move(root_path)), cache(std::move(folder)) {}

  std::filesystem::path root;
  tool::Folder cache;
  tool::TrustSettings trust;  // key_pems checked by open()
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

// The cache's lock for one call, unless the call is stopped first.
Result<tool::Lock> lock_for_call(const tool::Folder& cache, std::stop_token stop) {
  if (stop.stop_requested()) return std::unexpected(stopped(cache));
  auto lock = cache.lock(tool::LOCK_FILE, {.wait = true, .stop = stop});
  if (!lock) return std::unexpected(tool::to_public(lock.error(), cache.describe("")));
  return std::move(*lock);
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

// Whether the cache holds `signature` as its signature document already.
bool holds_signature(const tool::Folder& cache, const std::vector<std::uint8_t>& signature) {
  auto held = cache.read_document(tool::SIGNATURE_NAME, sign::MAX_SIGNATURE_DOCUMENT_BYTES);
  return held && *held == signature;
}

// Whether the cache holds `fetched` already, its signature document too.
bool holds_already(const tool::Folder& cache, const std::optional<std::vector<std::uint8_t>>& held,
                   const tool::FetchedManifest& fetched) {
  if (!held || *held != *fetched.bytes || !fetched.signature) return false;
  return holds_signature(cache, *fetched.signature);
}

// Catalogs for a look-up that makes no request: the cache's own, or none.
class NoRequests final : public tool::DocumentSource {
 public:
  explicit NoRequests(const tool::Folder& cache) : cache_(cache) {}

  tool::Result<std::vector<std::uint8_t>> read_document(std::string_view url) const override {
    return absent(url);
  }
  tool::Result<void> read_document_pieces(std::string_view url,
                                          const tool::DocumentPieces&) const override {
    return absent(url);
  }
  std::string describe(std::string_view url) const override { return cache_.describe(url); }

 private:
  std::unexpected<tool::ToolError> absent(std::string_view url) const {
    return tool::fail(tool::EXIT_PROBLEMS, fmt::format("{}: not in the cache", describe(url)));
  }

  const tool::Folder& cache_;
};

// The signature the cache holds accepts `bytes` still (a signature expires):
// the cache's manifest needs no signature from the origin.  Roots the
// document lists come from `roots` (none: no request, so only the root the
// cache follows already).
std::optional<tool::Admission> still_accepted(const tool::Folder& cache,
                                              const tool::DocumentSource* roots,
                                              const std::vector<std::uint8_t>& bytes,
                                              const tool::TrustedKeys& trusted) {
  auto manifest = tool::decode_manifest_text(tool::as_text(bytes));
  if (!manifest) return std::nullopt;
  auto signature = cache.read_document(tool::SIGNATURE_NAME, sign::MAX_SIGNATURE_DOCUMENT_BYTES);
  if (!signature) return std::nullopt;
  auto accepted = tool::check_trust(roots, *signature, bytes, *manifest, trusted);
  if (!accepted) return std::nullopt;
  return std::move(*accepted);
}

// The accepted signature of the cache's manifest `held` for a look-up
// without requests: with keys, the one the cache holds while it accepts the
// manifest still (its catalogs' pins), else none when the cache's state
// records `held` as the manifest it accepted last (its signature may have
// expired since: what it verified then stays verified).
tool::Result<std::optional<tool::Admission>> offline_acceptance(
    const tool::Folder& cache, const std::vector<std::uint8_t>& held,
    const tool::MirrorTrust& trust) {
  if (!trust.trusted.any()) return std::optional<tool::Admission>();
  if (auto accepted = still_accepted(cache, nullptr, held, trust.trusted)) return accepted;
  const bool recorded = trust.state && trust.state->accepted &&
                        trust.state->accepted->manifest_sha256 == sha256_hex(held);
  if (recorded) return std::optional<tool::Admission>();
  return tool::fail(tool::EXIT_BAD_INPUT,
                    fmt::format("{}: not the manifest the cache accepted under its trusted keys",
                                cache.describe(tool::MANIFEST_NAME)));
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
    for (const std::string& pem : options.trusted_key_pems) {
      if (auto key = sign::PublicKey::from_pem(pem); !key)
        return std::unexpected(Error{ErrorKind::invalid_argument, {},
                                     fmt::format("a trusted key: {}", key.error()),
                                     {"trusted_key_pems"}});
      state->trust.key_pems.push_back(pem);
    }
    tool::transfer::FetchSettings settings;
    settings.jobs = 1;
    settings.max_retries = std::max(options.retries, 0);
    settings.attempt_timeout = options.timeout;
    settings.mirrors = options.mirrors;
    settings.control = options.control;
    if (auto applied = tool::transfer::apply_http_options(options.http, settings); !applied)
      return std::unexpected(tool::to_public(applied.error()));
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
    auto lock = lock_for_call(cache, stop);
    if (!lock) return std::unexpected(lock.error());
    auto trust = tool::mirror_trust(state.trust, false, &cache);
    if (!trust) return std::unexpected(tool::to_public(trust.error(), where));
    tool::open_documents_to_mirrors(*state.origin, *trust);
    const tool::DocumentSource& origin = state.origin->documents();
    auto held = held_manifest(cache);
    if (!held) return std::unexpected(tool::to_public(held.error(), where));
    const auto take = [&](std::vector<std::uint8_t> manifest, std::optional<tool::Admission> accepted) {
      state.manifest = std::move(manifest);
      state.accepted = std::move(accepted);
      state.refreshed = true;
    };

    tool::Result<tool::FetchedManifest> fetched = tool::FetchedManifest{};
    tool::transfer::Conditional validators;
    if (!trust->trusted.any()) {
      // Unsigned, the manifest is taken as it is, and asked for
      // conditionally: an unchanged one comes as a 304 without a body.  Its
      // signature, if any, is not fetched, as nothing would check it.
      if (*held) validators = tool::read_validators(cache, **held);
      auto answer = state.origin->read_if_changed(tool::MANIFEST_NAME, validators);
      if (!answer) return std::unexpected(tool::to_public(answer.error()));
      if (!*answer && !*held) return std::unexpected(tool::to_public(tool::ToolError{
          tool::EXIT_BAD_INPUT, cache.describe(tool::MANIFEST_NAME) + ": unchanged, but not held"}));
      std::vector<std::uint8_t> fresh = *answer ? std::move(**answer) : **held;
      if (*held && **held == fresh) {
        take(std::move(fresh), std::nullopt);
        static_cast<void>(tool::write_validators(cache, state.manifest, validators));
        return {};
      }
      fetched->bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(fresh));
    } else {
      // With trusted keys the signature document comes first (it is small,
      // and pins the manifest's size).  The same document as the cache's,
      // still accepting the cache's manifest: that manifest stands, for one
      // small answer.  Else the manifest is admitted as sync admits it.
      if (*held) {
        auto signature = tool::read_signature(origin);
        if (!signature && signature.error().unreachable)
          return std::unexpected(tool::to_public(signature.error()));
        if (signature && holds_signature(cache, *signature)) {
          if (auto accepted = still_accepted(cache, &origin, **held, trust->trusted)) {
            take(**held, std::move(*accepted));
            return {};
          }
        }
      }
      if (stop.stop_requested()) return std::unexpected(stopped(cache));
      fetched = tool::admit_manifest(origin, *trust, false);
    }
    if (!fetched) return std::unexpected(tool::to_public(fetched.error()));
    if (stop.stop_requested()) return std::unexpected(stopped(cache));
    if (!holds_already(cache, *held, *fetched)) {
      if (auto placed = tool::place_manifest(cache, *held, *fetched); !placed)
        return std::unexpected(tool::to_public(placed.error(), where));
    }
    take(*fetched->bytes, std::move(fetched->accepted));
    // Kept for the next refresh; without them it is only unconditional.
    static_cast<void>(tool::write_validators(cache, state.manifest, validators));
    return {};
  });
}

Result<CachedFile> FileCache::get(const ShardKey& file, Observer* observer,
                                  std::stop_token stop) {
  return tool::guarded([&]() -> Result<CachedFile> {
    if (!state_->refreshed) {
      if (auto refreshed = refresh(stop); !refreshed) {
        // Offline, the release the cache accepted last still serves.
        if (refreshed.error().kind != ErrorKind::unreachable) return std::unexpected(refreshed.error());
        auto held = cached(file, stop);
        if (held) return held;
        return std::unexpected(refreshed.error());
      }
    }
    State& state = *state_;
    const tool::Folder& cache = state.cache;
    auto lock = lock_for_call(cache, stop);
    if (!lock) return std::unexpected(lock.error());
    auto object = tool::look_up(cache, state.origin->documents(), state.manifest, state.accepted, file);
    if (!object) return std::unexpected(object.error());
    if (stop.stop_requested()) return std::unexpected(stopped(cache));
    state.observer = observer;
    auto copy = tool::cached_object(cache, state.root, *state.origin, *object, observer);
    state.observer = nullptr;
    return copy;
  });
}

Result<CachedFile> FileCache::cached(const ShardKey& file, std::stop_token stop) {
  State& state = *state_;
  const tool::Folder& cache = state.cache;
  const std::string where = cache.describe("");
  auto lock = lock_for_call(cache, stop);
  if (!lock) return std::unexpected(lock.error());
  auto held = held_manifest(cache);
  if (!held) return std::unexpected(tool::to_public(held.error(), where));
  if (!*held) {
    return std::unexpected(tool::to_public(
        {tool::EXIT_PROBLEMS, fmt::format("{}: the cache holds no manifest yet",
                                          cache.describe(tool::MANIFEST_NAME))},
        where));
  }
  auto trust = tool::mirror_trust(state.trust, false, &cache);
  if (!trust) return std::unexpected(tool::to_public(trust.error(), where));
  auto accepted = offline_acceptance(cache, **held, *trust);
  if (!accepted) return std::unexpected(tool::to_public(accepted.error(), where));
  const NoRequests no_requests(cache);
  auto object = tool::look_up(cache, no_requests, **held, *accepted, file);
  if (!object) return std::unexpected(object.error());
  if (auto copy = tool::held_object(cache, state.root, *object)) return std::move(*copy);
  return std::unexpected(tool::to_public(
      {tool::EXIT_PROBLEMS, fmt::format("{}: not in the cache", cache.describe(object->url))},
      object->url));
}

}  // namespace mirrowpine_manifest::distribution
