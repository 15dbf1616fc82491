// Mirroring a distribution into a folder: sync makes DEST a complete,
// verified copy of the distribution at an origin, fetching only what DEST
// lacks, and places it so that DEST is at every instant the previous mirror
// or the new one (objects first, the manifest last).
//
// DEST may be object storage (s3://BUCKET/PREFIX) instead: the distribution
// is pushed there in the same order, uploading only what the store lacks,
// under a lease on the prefix that keeps out another writer.  A store keeps
// no trust state and its history is pruned by prune(), so reset_trust_state,
// verify_held and keep do not apply to it.
//
// What a stop (the stop token, or an error) leaves: every object already
// checked stays at its URL or in DEST's state folder for the next sync to
// take, partial bodies of large objects stay to be resumed with a Range
// request, and nothing unchecked is ever under a final name.  DEST's lock
// keeps out another sync or publish for the call's duration.
//
// Thread safety: sync() may run on any thread, once per DEST at a time;
// calls for different DESTs are independent.  The observer is called from
// the calling thread and from the library's fetching threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "mirrowpine_manifest/distribution/error.hpp"
#include "mirrowpine_manifest/distribution/http.hpp"
#include "mirrowpine_manifest/distribution/observer.hpp"
#include "mirrowpine_manifest/distribution/store_settings.hpp"
#include "mirrowpine_manifest/distribution/transfer_control.hpp"

namespace mirrowpine_manifest::distribution {

// Transfers at once when SyncOptions::jobs is 0: fetches, and uploads
// into an s3:// DEST (a store takes longer over a write than a server over
// a read, so more at once keep it busy).
inline constexpr int DEFAULT_FETCH_JOBS = 8;
inline constexpr int DEFAULT_UPLOAD_JOBS = 32;

// How long a sync goes on retrying transient faults (SyncOptions::give_up_after)
// while nothing succeeds, when the options leave it alone.
inline constexpr std::chrono::seconds DEFAULT_GIVE_UP_AFTER{60};

struct SyncOptions {
  std::string origin;               // an http:// or https:// base URL, or a distribution folder
  // The mirror, a folder made when missing, or an s3://BUCKET/PREFIX location.
  std::string dest;
  // Public key files to check the manifest's signature with.  None: the keys
  // DEST's state recorded at its last trusted sync, if any.
  std::vector<std::filesystem::path> trusted_keys;
  bool allow_rollback = false;      // accept a signed manifest older than the last accepted
  bool reset_trust_state = false;   // forget the keys and the last manifest DEST records
  bool verify_held = false;         // hash what DEST holds, fetching what is wrong
  // Earlier manifests DEST keeps, with what they use; none keeps them all.
  std::optional<std::size_t> keep = 3;
  bool wait = false;                // wait for another holder of DEST's lock
  int jobs = 0;                     // transfers at once; 0: the defaults above
  // Further attempts per transfer that a transient fault (a connection
  // error, a stall, a 5xx or 429, wrong bytes) may take for sure; past them
  // see give_up_after.
  int retries = 5;
  std::chrono::seconds timeout{600};  // one attempt at one transfer
  // An s3:// DEST: how long caches may keep its manifest and signature, and
  // how long the push's lease lasts without renewal.
  std::chrono::seconds manifest_max_age{60};
  std::chrono::seconds lease_time{300};
  // A root document's bytes (as `root init` writes and `root sign` signs),
  // instead of trusted_keys: releases must carry the signatures of its
  // release threshold of release keys, and the newer roots the origin lists
  // are followed from it.  Empty: none.
  std::vector<std::uint8_t> trusted_root = {};
  // How long past its expiry a release signature or a root is still
  // accepted (a device that was offline); zero: none.
  std::chrono::seconds accept_expired{0};
  // How an s3:// origin or DEST is reached: profile, region, endpoint.
  StoreSettings store{};
  // Further http:// or https:// base URLs holding the same distribution,
  // beside an http:// or https:// origin.  Each request goes to the first of
  // origin, mirrors... that is healthy; one that fails is skipped for a
  // while.  Objects may come from any of them, each checked against its
  // digest; the manifest, its signature and the catalogs come from any of
  // them only when trusted keys check the signature (which pins them all),
  // else from `origin` alone, since nothing would tell a mirror's
  // documents from forged ones.
  std::vector<std::string> mirrors{};
  // A transfer whose retries are spent goes back to the queue, and is tried
  // again later (by another origin where there is one) while the others go
  // on, as long as some transfer succeeded within this long; the sync fails
  // on a transient fault only when nothing did.  What no retry mends (a 404
  // from every origin, a refused signature, a local write) fails at once.
  std::chrono::seconds give_up_after = DEFAULT_GIVE_UP_AFTER;
  HttpOptions http{};  // User-Agent, extra headers and CA bundle of every request
  // A rate limit and pause the caller may change while the sync runs; none:
  // full speed.  Downloads only: uploads into an s3:// DEST are not held.
  std::shared_ptr<TransferControl> control{};
};

struct SyncReport {
  std::uint64_t files = 0;            // in the new distribution
  std::uint64_t objects_fetched = 0;  // for an s3:// DEST, uploaded
  std::uint64_t objects_reused = 0;   // found in DEST or kept by an earlier, stopped sync
  std::uint64_t objects_repaired = 0; // of those fetched, DEST held damaged or missing
  std::uint64_t catalogs_reused = 0;  // pinned catalogs DEST held already
  std::uint64_t files_pruned = 0;     // no kept manifest used them any more
  std::uint64_t document_bytes = 0;   // manifest, signature and catalogs received
  std::uint64_t object_bytes = 0;     // object bodies received, discarded ones included
  std::uint64_t retries = 0;
  // An s3:// DEST: objects planned that the store held already, and the
  // documents uploaded (catalogs, history, signature and manifest).
  std::uint64_t objects_present = 0;
  std::uint64_t catalogs_uploaded = 0;
  std::uint64_t documents_uploaded = 0;
  double seconds = 0;
  // What the sync noticed but did not fail on (a problem of the new
  // distribution that leaves it usable, a prune that will be tried again).
  std::vector<std::string> warnings;
};

// Makes `options.dest` a mirror of `options.origin`.  `observer` hears of
// the transfers, retries, repairs and notices as they happen.
Result<SyncReport> sync(const SyncOptions& options, Observer* observer = nullptr,
                        std::stop_token stop = {});

}  // namespace mirrowpine_manifest::distribution
