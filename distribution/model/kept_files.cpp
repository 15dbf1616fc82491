// Collecting what a prune keeps.
#include "model/kept_files.hpp"

#include "trust/signature_document.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "model/layout.hpp"
#include "model/references.hpp"

namespace mirrowpine_manifest::tool {

namespace {

// Only a URL with a slash has a top folder: "objects/ab/x" gives "objects", while "notes.txt"
// gives an empty view. kept_files erases the empty name from the set, so files at the root never
// match, and in_used_folder("objects") is false, which leaves the top folder itself standing.
std::string_view top_folder(std::string_view url) {
  const std::size_t slash = url.find('/');
  return slash == std::string_view::npos ? std::string_view() : url.substr(0, slash);
}

}  // namespace

bool KeptFiles::removes(std::string_view url) const {
  return folders_.contains(top_folder(url)) && !urls_.may_contain(url);
}

bool KeptFiles::in_used_folder(std::string_view folder) const {
  return folders_.contains(top_folder(folder));
}

Result<KeptFiles> kept_files(const DocumentSource& source, const std::vector<std::string>& history,
                             std::size_t keep, const DistributionReader* current) {
  std::optional<DistributionReader> read_current;
  if (current == nullptr) {
    auto opened = read_manifest_at(source, MANIFEST_NAME);
    if (!opened) return std::unexpected(opened.error());
    // The reader is held in read_current, so the pointer stays valid for the whole function.
    current = &read_current.emplace(std::move(*opened));
  }
  KeptFiles kept;
  std::string_view last_folder;  // most URLs share the folder of the one before
  const auto note_folder = [&](std::string_view url) {
    const std::string_view folder = top_folder(url);
    if (folder == last_folder) return;
    // The view must point at the set's own string, since `url` may be gone by the next call; set
    // elements stay in place as others are added.
    last_folder = *kept.folders_.emplace(folder).first;
  };
  const auto keep_url = [&](std::string_view url) {
    note_folder(url);
    kept.urls_.add(url);
  };
  if (auto visited = visit_references(*current, MANIFEST_NAME, keep_url); !visited)
    return std::unexpected(visited.error());
  for (std::size_t i = 0; i < history.size(); ++i) {
    // The newest entries, the current manifest's among them, are kept.
    const bool keeping = i + keep + 1 >= history.size();
    if (keeping && holds_document(source, history[i], current->manifest_document())) {
      keep_url(history[i]);
      continue;
    }
    // An expired entry adds its folders but no URLs, so files that only it references become
    // removable.
    auto visited = keeping ? visit_manifest(source, history[i], keep_url)
                           : visit_manifest(source, history[i], note_folder);
    // An entry about to go needs no reading, only its folders are lost.
    if (!visited && keeping) return std::unexpected(visited.error());
  }
  // Erased last, since any manifest visited above may have added these names.
  kept.folders_.erase("");
  kept.folders_.erase(std::string(HISTORY_FOLDER));
  kept.folders_.erase(std::string(sign::ROOTS_FOLDER));
  kept.urls_.seal();
  return kept;
}

}  // namespace mirrowpine_manifest::tool
