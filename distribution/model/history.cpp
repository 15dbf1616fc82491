// Numbering manifests into the history, and pruning it.
#include "model/history.hpp"

#include <algorithm>
#include <vector>

#include "model/layout.hpp"
#include "model/references.hpp"
#include "publish/temporaries.hpp"

namespace mirrowpine_manifest::tool {

namespace {

std::string top_folder(const std::string& url) {
  const std::size_t slash = url.find('/');
  return slash == std::string::npos ? std::string() : url.substr(0, slash);
}

// What the current manifest and the kept history entries reference; the
// top-level folders that any manifest, kept or not, uses go to `folders`.
Result<std::set<std::string>> kept_references(const Folder& out,
                                              const std::vector<std::string>& history,
                                              std::size_t keep, std::set<std::string>& folders) {
  std::set<std::string> kept;
  for (std::size_t i = 0; i <= history.size(); ++i) {
    const bool current = i == history.size();
    const std::string url = current ? std::string(MANIFEST_NAME) : history[i];
    auto urls = referenced_urls(out, url);
    const bool keeping = current || i + keep + 1 >= history.size();
    if (!urls) {
      if (keeping) return std::unexpected(urls.error());
      continue;  // a manifest about to go needs no reading, only its folders are lost
    }
    for (const std::string& referenced : *urls) folders.insert(top_folder(referenced));
    if (keeping) kept.merge(*urls);
  }
  folders.erase("");
  folders.erase(std::string(HISTORY_FOLDER));
  return kept;
}

}  // namespace

namespace {

Result<std::set<std::string>> files_of(const Folder& out, bool dry_run) {
  if (!dry_run) return reclaim_and_list(out);
  auto listed = list_distribution_files(out);
  if (!listed) return std::unexpected(listed.error());
  return std::move(listed->files);
}

}  // namespace

Result<PruneCounts> prune_history(const Folder& out, std::size_t keep, const PruneWatch& watch) {
  auto existing = files_of(out, watch.dry_run);
  if (!existing) return std::unexpected(existing.error());
  const auto remove = [&](const std::string& path) -> Result<void> {
    if (watch.removing) watch.removing(path);
    return watch.dry_run ? Result<void>{} : out.remove_file(path);
  };
  const std::vector<std::string> history = history_entries(*existing);
  std::set<std::string> folders;
  auto kept = kept_references(out, history, keep, folders);
  if (!kept) return std::unexpected(kept.error());
  PruneCounts counts;
  for (std::size_t i = 0; i + keep + 1 < history.size(); ++i) {
    if (auto removed = remove(history[i]); !removed) return std::unexpected(removed.error());
    ++counts.manifests;
  }
  for (const std::string& file : *existing) {
    if (kept->contains(file) || !folders.contains(top_folder(file))) continue;
    if (auto removed = remove(file); !removed) return std::unexpected(removed.error());
    ++counts.files;
  }
  if (watch.dry_run) return counts;
  std::vector<std::string> subfolders;
  auto walked = out.walk([&](const WalkEntry& entry) {
    if (entry.type == EntryType::folder && folders.contains(top_folder(entry.path)))
      subfolders.push_back(entry.path);
    return true;
  });
  if (!walked) return std::unexpected(walked.error());
  // Children before parents, so a folder emptied by removing its children
  // goes too; a folder that is not empty stays.
  for (auto at = subfolders.rbegin(); at != subfolders.rend(); ++at)
    counts.folders += out.remove_folder(*at) ? 1 : 0;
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
    entries.push_back({history_url(1), std::move(*current)});
    if (std::ranges::equal(entries.back().bytes, bytes)) return entries;
    entries.push_back({history_url(2), {bytes.begin(), bytes.end()}});
    return entries;
  }
  auto next = next_history_url(folder, existing, bytes);
  if (!next) return std::unexpected(next.error());
  if (*next) entries.push_back({std::move(**next), {bytes.begin(), bytes.end()}});
  return entries;
}

}  // namespace mirrowpine_manifest::tool
