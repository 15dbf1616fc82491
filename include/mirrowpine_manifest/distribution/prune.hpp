// Pruning a distribution folder, a mirror or a distribution in object
// storage (s3://BUCKET/PREFIX): the manifests of its history
// beyond the last `keep` go, then every object and catalog that neither the
// current manifest nor a kept one references, then the folders left empty.
// Clients in the middle of an update to any kept manifest still find their
// objects.
//
// Thread safety: prune() may run on any thread; the folder's lock (a
// store's lease) keeps out another prune, publish or sync of it, in any
// process.  In a store only the top-level folders that manifests use are
// pruned, and nothing is removed when a kept manifest cannot be read.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "mirrowpine_manifest/distribution/error.hpp"
#include "mirrowpine_manifest/distribution/observer.hpp"
#include "mirrowpine_manifest/distribution/store_settings.hpp"

namespace mirrowpine_manifest::distribution {

struct PruneOptions {
  std::string place;  // a folder or an s3://BUCKET/PREFIX location
  std::size_t keep = 3;  // earlier manifests kept besides the current one
  bool wait = false;     // wait for another holder of the lock, telling the observer
  // Tell the observer what would be removed, and remove nothing; the
  // report counts what would go (folders aside).  Of a store, no lease is
  // taken: what a push under way adds may be listed as going.
  bool dry_run = false;
  StoreSettings store{};  // how an s3:// place is reached
};

// Each history entry and file removed (or, with dry_run, that would be) is
// given to the observer's removing() before it goes.
struct PruneReport {
  std::uint64_t manifests = 0;  // history entries removed
  std::uint64_t files = 0;      // objects and catalogs removed
  std::uint64_t folders = 0;    // folders removed once empty (a store has none)
};

// A stop is seen before the folder's lock is taken, and by a store's prune
// between its steps (ErrorKind::stopped, the lease released); a folder's
// removals, once begun, run to their end.
Result<PruneReport> prune(const PruneOptions& options, Observer* observer = nullptr,
                          std::stop_token stop = {});

}  // namespace mirrowpine_manifest::distribution
