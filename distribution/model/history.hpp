// The history a distribution folder or a mirror keeps beside its manifest:
// every manifest placed, numbered in manifests/ (layout.hpp), so that clients
// in the middle of an update still find their objects; and pruning it, which
// removes the entries beyond the last few and every object and catalog that
// neither the current manifest nor a kept entry references.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/tool_error.hpp"
#include "io/folder.hpp"
#include "model/listing.hpp"

namespace mirrowpine_manifest::tool {

// Whether `path` (relative) is the manifest or a file of the history: what
// the two functions below need of a folder's files.
bool is_history_or_manifest(std::string_view path);

// The URL of the next history entry for a manifest of `bytes`, or none when
// the latest entry holds these bytes already.  `existing`: the regular files
// `folder` holds (is_history_or_manifest at least), from reclaim_and_list.
Result<std::optional<std::string>> next_history_url(const Folder& folder,
                                                    const std::set<std::string>& existing,
                                                    std::span<const std::uint8_t> bytes);

struct HistoryEntry {
  std::string url;
  // What the entry holds: none for the new manifest's bytes, which the
  // caller holds already; else an earlier manifest's, read for it.
  std::optional<std::vector<std::uint8_t>> bytes;
};

// The entries to write before a manifest of `bytes` replaces the current
// one of `folder`: the next entry for it and, when the folder has a current
// manifest but no history yet (a mirror made before mirrors kept one), an
// entry for that manifest first, so that a prune keeps its objects for the
// clients still using it.
Result<std::vector<HistoryEntry>> history_to_write(const Folder& folder,
                                                   const std::set<std::string>& existing,
                                                   std::span<const std::uint8_t> bytes);

// What a prune tells and whether it acts: each history entry and file it
// removes goes to `removing` first; with `dry_run` nothing is removed (not
// even the leftovers of stopped publishes), the counts say what would go,
// and folders are not counted.
struct PruneWatch {
  bool dry_run = false;
  std::function<void(const std::string&)> removing;
};

struct PruneCounts {
  std::size_t manifests = 0;
  std::size_t files = 0;
  std::size_t folders = 0;
};

// Removes the history entries beyond the last `keep`, then every file that
// neither the current manifest nor a kept entry references (kept_files.hpp:
// only files inside a top-level folder that manifests use are candidates).
// Nothing is removed when any kept manifest or catalog cannot be read,
// since what it references would be unknown.  Every removal goes through
// the folder handle: nothing outside it is touched, and symbolic links are
// never followed or removed.  `current`: the reader of the current manifest
// when the caller holds it, its catalogs read from `folder`; else it is
// read.  Precondition: the caller holds the folder's lock.
Result<PruneCounts> prune_history(const Folder& folder, std::size_t keep,
                                  const PruneWatch& watch = {},
                                  const DistributionReader* current = nullptr);

}  // namespace mirrowpine_manifest::tool
