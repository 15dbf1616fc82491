// Numbering manifests into the history, and pruning it.
#include "model/history.hpp"

#include <algorithm>
#include <functional>
#include <vector>

#include "model/distribution.hpp"
#include "model/kept_files.hpp"
#include "model/layout.hpp"
#include "model/references.hpp"
#include "publish/temporaries.hpp"

namespace mirrowpine_manifest::tool {

namespace {

// The history entries `out` holds, oldest first; the walk reclaims what
// stopped publishes and syncs left.
Result<std::vector<std::string>> reclaim_and_list_history(const Folder& out) {
  auto files = reclaim_and_list(out, is_history_or_manifest);
  if (!files) return std::unexpected(files.error());
  return history_entries(*files);
}

using Removal = std::function<Result<void>(const std::string&)>;

// Removes, as the walk finds them, the files that `kept` lets go, then the
// folders that manifests use and that this leaves empty.
Result<void> remove_unkept(const Folder& out, const KeptFiles& kept, const Removal& remove,
                           PruneCounts& counts) {
  std::vector<std::string> subfolders;  // parents first
  auto walked = reclaim_and_walk(out, [&](const WalkEntry& entry) -> Result<void> {
    if (entry.type == EntryType::folder && kept.in_used_folder(entry.path)) {
      subfolders.push_back(entry.path);
    } else if (entry.type == EntryType::file && kept.removes(entry.path)) {
      if (auto removed = remove(entry.path); !removed) return removed;
      ++counts.files;
    }
    return {};
  });
  if (!walked) return walked;
  // Children before parents, so a folder emptied by removing its children
  // goes too; a folder that is not empty stays.
  for (auto at = subfolders.rbegin(); at != subfolders.rend(); ++at)
    counts.folders += out.remove_folder(*at) ? 1 : 0;
  return {};
}

// A dry run: what prune_history would remove, told to `watch`, with nothing
// removed or reclaimed.  It lists the folder's files, a string each.
Result<PruneCounts> prune_dry_run(const Folder& out, std::size_t keep, const PruneWatch& watch,
                                  const DistributionReader* current) {
  auto listed = list_distribution_files(out);
  if (!listed) return std::unexpected(listed.error());
  const std::vector<std::string> history = history_entries(listed->files);
  const FolderSource source(out);
  auto kept = kept_files(source, history, keep, current);
  if (!kept) return std::unexpected(kept.error());
  const auto tell = [&](const std::string& path) {
    if (watch.removing) watch.removing(path);
  };
  PruneCounts counts;
  for (std::size_t i = 0; i + keep + 1 < history.size(); ++i, ++counts.manifests) tell(history[i]);
  for (const std::string& file : listed->files) {
    if (!kept->removes(file)) continue;
    tell(file);
    ++counts.files;
  }
  return counts;
}

}  // namespace

bool is_history_or_manifest(std::string_view path) {
  return path == MANIFEST_NAME ||
         (path.starts_with(HISTORY_FOLDER) && path.substr(HISTORY_FOLDER.size()).starts_with('/'));
}

Result<PruneCounts> prune_history(const Folder& out, std::size_t keep, const PruneWatch& watch,
                                  const DistributionReader* current) {
  if (watch.dry_run) return prune_dry_run(out, keep, watch, current);
  auto history = reclaim_and_list_history(out);
  if (!history) return std::unexpected(history.error());
  const FolderSource source(out);
  auto kept = kept_files(source, *history, keep, current);
  if (!kept) return std::unexpected(kept.error());
  const Removal remove = [&](const std::string& path) -> Result<void> {
    if (watch.removing) watch.removing(path);
    return out.remove_file(path);
  };
  PruneCounts counts;
  for (std::size_t i = 0; i + keep + 1 < history->size(); ++i) {
    if (auto removed = remove((*history)[i]); !removed) return std::unexpected(removed.error());
    ++counts.manifests;
  }
  if (auto removed = remove_unkept(out, *kept, remove, counts); !removed)
    return std::unexpected(removed.error());
  // A removal the disk forgets only leaves a file for the next prune; the
  // sync is for the history, so it is skipped when nothing went.
  if (counts.manifests + counts.files + counts.folders == 0) return counts;
  if (auto synced = out.sync_filesystem(); !synced) return std::unexpected(synced.error());
  return counts;
}

Result<std::optional<std::string>> next_history_url(const Folder& folder,
                                                    const std::set<std::string>& existing,
                                                    std::span<const std::uint8_t> bytes) {
  const std::vector<std::string> entries = history_entries(existing);
  std::uint32_t latest = 0;
  if (!entries.empty()) {
    const std::string& last = entries.back();
    latest = *history_number(std::string_view(last).substr(last.rfind('/') + 1));
    auto held = folder.holds_bytes(last, bytes);
    if (!held) return std::unexpected(held.error());
    if (*held) return std::nullopt;
  }
  return history_url(latest + 1);
}

Result<std::vector<HistoryEntry>> history_to_write(const Folder& folder,
                                                   const std::set<std::string>& existing,
                                                   std::span<const std::uint8_t> bytes) {
  std::vector<HistoryEntry> entries;
  if (history_entries(existing).empty() && existing.contains(std::string(MANIFEST_NAME))) {
    auto current = folder.read_document(MANIFEST_NAME);
    if (!current) return std::unexpected(current.error());
    const bool same = std::ranges::equal(*current, bytes);
    entries.push_back({history_url(1), std::move(*current)});
    if (!same) entries.push_back({history_url(2), std::nullopt});
    return entries;
  }
  auto next = next_history_url(folder, existing, bytes);
  if (!next) return std::unexpected(next.error());
  if (*next) entries.push_back({std::move(**next), std::nullopt});
  return entries;
}

}  // namespace mirrowpine_manifest::tool
