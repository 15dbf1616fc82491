// Pushing a distribution into object storage: sync with an s3://BUCKET/PREFIX
// as DEST.  The plan is the one diff prints, with the distribution the store
// serves now (its manifest, if it has one) as the held side; only what the
// store lacks is uploaded, and an object named by its digest is never
// written over (a conditional create) unless the store holds another size
// there, a damaged copy.  Every file is stored with its SHA-256 in
// x-amz-meta-sha256, by which a later push knows a file that is not named
// by its digest to be in place.
//
// The order keeps the store serving a distribution that verifies, the
// previous one or the new one, at every instant: the boot archive and the
// objects first, then the catalogs, then the history entries
// (manifests/NNNNNNNN.json, as a folder mirror keeps them), then the
// signature document (or its removal, when the origin has none), and the
// manifest last.  Objects and catalogs are stored as immutable for caches;
// the manifest and its signature with a short lifetime.
//
// One writer per prefix: the push holds the prefix's lease (s3/lease.hpp)
// from before its first read of the store to after its last write.  SIGINT
// and SIGTERM abort the multipart uploads under way and release the lease.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/tool_error.hpp"
#include "base/wait_notice.hpp"
#include "model/listing.hpp"
#include "places/origin.hpp"
#include "trust/trust.hpp"
#include "transfer/fetcher.hpp"

namespace mirrowpine_manifest::tool {

inline constexpr std::string_view IMMUTABLE_CACHE_CONTROL = "public, max-age=31536000, immutable";

struct PushSettings {
  transfer::FetchSettings fetch;  // for the origin and the store alike
  TrustSettings trust;
  // With trusted keys, a manifest older than the signed one the store
  // serves is refused unless this is set.
  bool allow_rollback = false;
  std::chrono::seconds manifest_max_age{60};
  std::chrono::seconds lease_time{300};
  bool wait = false;  // wait for another writer's lease instead of failing
  // Read back and hash every object of the store's release that the new
  // one keeps, and replace those that are not what it names.
  bool verify_held = false;
  // Told once the lease and its holder when a push waits for them.
  WaitNotice on_wait;
  // Told of each object uploaded, as its upload begins.
  std::function<void(const ObjectRef&)> on_upload;
};

struct PushSummary {
  std::uint64_t files = 0;
  std::uint64_t objects_uploaded = 0;
  std::uint64_t objects_present = 0;  // planned, but the store had them already
  std::uint64_t objects_reused = 0;   // the store's manifest holds them
  // Of those uploaded, named by their digest, where the store held another
  // size (a damaged copy): replaced.
  std::uint64_t objects_repaired = 0;
  std::uint64_t object_bytes = 0;     // uploaded
  std::uint64_t catalogs_uploaded = 0;
  std::uint64_t documents_uploaded = 0;  // catalogs, history, signature, manifest
  std::uint64_t document_bytes = 0;
  std::vector<std::string> warnings;
};

// Pushes the distribution at `origin` into `dest` (an s3:// URL).  With
// `settings.trusted_keys`, its signature must verify under them before
// anything is written.
Result<PushSummary> push_to_store(const Origin& origin, std::string_view dest,
                                  const PushSettings& settings);

// The distribution the store at `dest` serves now, and the reader of the
// one `origin` serves, for a plan without writing (plan_sync).
struct StorePlanInputs {
  std::unique_ptr<Origin> store;
  std::optional<DistributionReader> held;
  std::vector<std::uint8_t> manifest;  // the bytes `held` was read from
};
Result<StorePlanInputs> open_store_held(std::string_view dest,
                                        const transfer::FetchSettings& settings,
                                        std::vector<std::string>& warnings);

// The Content-Type a file is stored with: JSON documents as JSON, the rest
// as bytes.
std::string_view content_type_of(std::string_view url);

}  // namespace mirrowpine_manifest::tool
