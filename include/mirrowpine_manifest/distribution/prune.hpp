// Pruning a distribution folder or a mirror: the manifests of its history
// beyond the last `keep` go, then every object and catalog that neither the
// current manifest nor a kept one references, then the folders left empty.
// Clients in the middle of an update to any kept manifest still find their
// objects.
//
// Thread safety: prune() may run on any thread; the folder's lock keeps out
// another prune, publish or sync of the same folder, in any process.
#pragma once

#include <cstdint>
#include <filesystem>

#include "mirrowpine_manifest/distribution/error.hpp"
#include "mirrowpine_manifest/distribution/observer.hpp"

namespace mirrowpine_manifest::distribution {

struct PruneOptions {
  std::filesystem::path folder;
  std::size_t keep = 3;  // earlier manifests kept besides the current one
  bool wait = false;     // wait for another holder of the lock, telling the observer
  // Tell the observer what would be removed, and remove nothing; the
  // report counts what would go (folders aside).
  bool dry_run = false;
};

// Each history entry and file removed (or, with dry_run, that would be) is
// given to the observer's removing() before it goes.
struct PruneReport {
  std::uint64_t manifests = 0;  // history entries removed
  std::uint64_t files = 0;      // objects and catalogs removed
  std::uint64_t folders = 0;    // folders removed once empty
};

Result<PruneReport> prune(const PruneOptions& options, Observer* observer = nullptr);

}  // namespace mirrowpine_manifest::distribution
