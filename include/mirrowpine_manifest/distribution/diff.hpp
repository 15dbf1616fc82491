// Comparing two distributions the way a client sees them: the files added,
// changed and removed, and what a client holding the first fetches to reach
// the second (the manifest, every catalog, and each object the first does
// not hold).  sync carries out this same plan, so plan_sync() tells exactly
// what a sync would fetch, place and keep, without writing anything.
//
// A catalog may hold millions of files: changes and objects are handed to
// the observer as they are found, never collected.  Planning holds one
// catalog of each side at a time plus some 16 to 28 bytes per object.
//
// Thread safety: diff() and plan_sync() keep no state; calls may run at once.
// The observer is called from the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "mirrowpine_manifest/distribution/byte_count.hpp"
#include "mirrowpine_manifest/distribution/error.hpp"
#include "mirrowpine_manifest/distribution/file_change.hpp"
#include "mirrowpine_manifest/distribution/observer.hpp"
#include "mirrowpine_manifest/distribution/store_settings.hpp"
#include "mirrowpine_manifest/distribution/sync.hpp"

namespace mirrowpine_manifest::distribution {

struct DiffOptions {
  // What the client holds: a distribution folder, an http:// or https://
  // base URL or an s3:// location; empty for a client that holds nothing.
  // Either side may be an entry of a distribution's history instead, as
  // read.hpp names one: PLACE@N or PLACE/manifests/NNNNNNNN.json.
  std::string from;
  // The distribution the client is to reach, of the same forms.
  std::string to;
  int jobs = 8;                       // transfers at once
  int retries = 5;                    // further attempts per transfer
  std::chrono::seconds timeout{600};  // one attempt at one transfer
  // With keys or a root, both distributions' manifests must be signed as
  // sync requires (no history entry then: it has no signature); as in
  // SyncOptions.
  std::vector<std::filesystem::path> trusted_keys = {};
  std::vector<std::uint8_t> trusted_root = {};
  std::chrono::seconds accept_expired{0};
  StoreSettings store{};                // how an s3:// side is reached
};

// A document a client fetches: its relative URL and size.
struct PlannedDocument {
  std::string url;
  std::uint64_t size = 0;
};

class DiffObserver : public Observer {
 public:
  // Each file that differs, namespaces in byte order, file ids ascending.
  // (Each object to fetch is told to fetching(), once however many files
  // share it.)
  virtual void change(const FileChange& change) { static_cast<void>(change); }
};

struct DiffReport {
  std::uint64_t files = 0;  // in the distribution reached
  std::uint64_t added = 0;
  std::uint64_t changed = 0;
  std::uint64_t removed = 0;
  std::uint64_t objects_fetched = 0;  // each once
  ByteCount object_bytes = 0;
  std::uint64_t objects_kept = 0;     // used by both sides: the client keeps them
  ByteCount kept_bytes = 0;
  std::vector<PlannedDocument> catalogs;  // in the order of their namespaces
  ByteCount catalog_bytes = 0;
  PlannedDocument manifest;
  // Problems of either side that leave it readable.
  std::vector<std::string> warnings;

  bool differ() const { return added + changed + removed != 0; }
  // Everything a client fetches: objects, catalogs and the manifest.
  ByteCount fetch_bytes() const { return object_bytes + catalog_bytes + manifest.size; }
};

// Plans the transfer from `options.from` to `options.to`, each taken as it
// is (no signature is checked).  `observer` hears of each change and each
// object to fetch as they are found, and of retries.
Result<DiffReport> diff(const DiffOptions& options, DiffObserver* observer = nullptr,
                        std::stop_token stop = {});

// What sync(options) would do: reads the origin as sync does (the same
// trust, signature, rollback and catalog pin checks) and plans from what
// DEST holds (nothing, when DEST does not exist or holds no readable
// manifest).  Writes nothing, creates no folder and takes no lock.  The
// observer hears the notices sync would give (the keys DEST's state
// records) besides changes and objects.
Result<DiffReport> plan_sync(const SyncOptions& options, DiffObserver* observer = nullptr,
                             std::stop_token stop = {});

}  // namespace mirrowpine_manifest::distribution
