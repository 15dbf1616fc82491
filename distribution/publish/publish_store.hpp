// Writing a publish plan into the output folder so that at every instant
// the folder holds the previous distribution or the new one.
//
// Objects that are not yet in place are written under temporary names
// (those copied while hashing are already there, and already being made
// durable), then the catalogs, the history entry and the manifest beside
// their destinations.  All of them are made durable (an fsync each, issued in
// parallel, when they are few; one syncfs when they are many); the objects,
// catalogs and history entry are then renamed into place (a folder the
// output folder lacks goes whole, when all its objects were staged in its
// mirror), their folders are made durable the same way, and the manifest is
// renamed last and its folder synced.  With
// content-addressed URLs no existing file is ever replaced except
// manifest.json, so a kill at any point leaves the previous distribution
// whole; with key-named URLs a changed object replaces the old one in place,
// so between those renames and the manifest's a client of the previous
// manifest can fetch new bytes.
//
// An object or document whose destination already holds it is left
// untouched: by name for a content-addressed object, by content otherwise.
// On failure every temporary file is removed, and so is every folder
// created, when empty.  Nothing but temporary files is ever removed.
#pragma once

#include <stop_token>

#include "base/stage_observer.hpp"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "base/tool_error.hpp"
#include "io/durability.hpp"
#include "io/folder.hpp"
#include "publish/publish_plan.hpp"
#include "publish/staging_tree.hpp"
#include "publish/temporaries.hpp"

namespace mirrowpine_manifest::tool {

struct StoreCounts {
  std::size_t objects_written = 0;
  std::size_t objects_kept = 0;
  std::size_t documents_written = 0;
  std::size_t documents_kept = 0;
  std::uint64_t bytes_written = 0;  // of the objects and documents written
};

// A new temporary name in the staging folder, unique to this process;
// thread-safe.
std::string next_staging_name();

// Where a publish's objects were staged while they were hashed, and their
// durability, under way.
struct StagedCopies {
  const StagingTree& tree;
  BackgroundDurability& durability;
};

// `existing`: the regular files `out` holds, from reclaim_and_list.
// `stages` hears of the objects as they are stored.  Once `stop` is
// requested, no object is begun and nothing is put in place.
Result<StoreCounts> store_distribution(const Folder& out, Temporaries& temporaries,
                                       const StagedCopies& staged, const PublishPlan& plan,
                                       const std::set<std::string>& existing,
                                       StageObserver& stages, std::stop_token stop);

}  // namespace mirrowpine_manifest::tool
