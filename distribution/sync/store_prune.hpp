// Pruning a distribution in object storage as prune prunes a folder: the
// history entries beyond the last `keep` go, then every object and catalog
// that neither the current manifest nor a kept entry references, inside the
// top-level folders that manifests use (keys elsewhere under the prefix
// stay).  Nothing is removed when a kept manifest or catalog cannot be read.
// The push's lease on the prefix is held throughout, so no push runs
// meanwhile; keys are removed a thousand at a time.  A stop requested
// through settings.fetch.stop ends it with EXIT_STOPPED before its next
// step, the lease released as on any failure.  A dry run lists and counts
// what would go (each key told to `removing`, as a prune tells what it
// removes) and removes nothing, under no lease.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "base/tool_error.hpp"
#include "base/wait_notice.hpp"
#include "model/history.hpp"
#include "transfer/fetcher.hpp"

namespace mirrowpine_manifest::tool {

struct StorePruneSettings {
  transfer::FetchSettings fetch;
  std::size_t keep = 3;
  bool wait = false;
  std::chrono::seconds lease_time{300};
  WaitNotice on_wait{};
  bool dry_run = false;
  // Each key removed (or, with dry_run, that would be), relative to the prefix.
  std::function<void(const std::string&)> removing{};
};

Result<PruneCounts> prune_store(std::string_view url, const StorePruneSettings& settings);

}  // namespace mirrowpine_manifest::tool
