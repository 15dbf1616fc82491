// prune OUT: removes the manifests of the history beyond the last --keep,
// then every object and catalog that neither the current manifest nor a kept
// one references.
//
// Only files inside a top-level folder that holds something a manifest
// references (such as shards/ or catalogs/) are candidates, so files an
// operator put at the top of OUT or in folders of their own stay.  Nothing
// is removed when any kept manifest or catalog cannot be read, since what it
// references would be unknown.  Every removal goes through the folder
// handle: nothing outside OUT is touched, and symbolic links are never
// followed or removed.
#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

#include "commands.hpp"
#include "distribution.hpp"
#include "layout.hpp"
#include "core/output.hpp"
#include "io/folder.hpp"
#include "temporaries.hpp"
#include "references.hpp"

namespace mirrowpine_manifest::tool {

namespace {

std::string top_folder(const std::string& url) {
  const std::size_t slash = url.find('/');
  return slash == std::string::npos ? std::string() : url.substr(0, slash);
}

struct PruneCounts {
  std::size_t manifests = 0;
  std::size_t files = 0;
  std::size_t folders = 0;
};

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

Result<PruneCounts> prune(const Folder& out, std::size_t keep) {
  auto existing = reclaim_and_list(out);
  if (!existing) return std::unexpected(existing.error());
  const std::vector<std::string> history = history_entries(*existing);
  std::set<std::string> folders;
  auto kept = kept_references(out, history, keep, folders);
  if (!kept) return std::unexpected(kept.error());
  PruneCounts counts;
  for (std::size_t i = 0; i + keep + 1 < history.size(); ++i) {
    if (auto removed = out.remove_file(history[i]); !removed) return std::unexpected(removed.error());
    ++counts.manifests;
  }
  for (const std::string& file : *existing) {
    if (kept->contains(file) || !folders.contains(top_folder(file))) continue;
    if (auto removed = out.remove_file(file); !removed) return std::unexpected(removed.error());
    ++counts.files;
  }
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
  if (auto synced = out.sync_filesystem(); !synced) return std::unexpected(synced.error());
  return counts;
}

}  // namespace

int run_prune(const PruneOptions& options) {
  auto out = Folder::open(options.out);
  if (!out) return report(out.error());
  auto lock = out->lock(LOCK_FILE, options.wait);
  if (!lock) return report(lock.error());
  auto counts = prune(*out, options.keep);
  if (!counts) return report(counts.error());
  output::print("pruned {}: {} history manifests, {} files and {} empty folders removed",
                options.out, counts->manifests, counts->files, counts->folders);
  return EXIT_OK;
}

}  // namespace mirrowpine_manifest::tool
