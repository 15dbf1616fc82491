// Reserving staging paths that mirror object URLs.
#include "staging_tree.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "core/safe_url.hpp"
#include "layout.hpp"

namespace mirrowpine_manifest::tool {

StagingTree::StagingTree(Temporaries& temporaries)
    : temporaries_(temporaries), root_(fmt::format("{}/{}-tree", STAGING_FOLDER, ::getpid())) {}

std::string StagingTree::mirror_of(std::string_view relative) const {
  return relative.empty() ? root_ : fmt::format("{}/{}", root_, relative);
}

Result<std::vector<std::string>> StagingTree::new_folders(const Folder& out) {
  std::lock_guard guard(mutex_);
  std::vector<std::string> lacking;
  for (const std::string& folder : folders_) {
    if (folder == root_) continue;  // it mirrors `out` itself
    auto held = out.holds_entry(std::string_view(folder).substr(root_.size() + 1));
    if (!held) return std::unexpected(held.error());
    if (!*held) lacking.push_back(folder);
  }
  return lacking;
}

Result<std::optional<TreePlace>> StagingTree::reserve(const std::string& url) {
  if (!url_refusal(url).empty()) return std::nullopt;
  TreePlace place{mirror_of(url), false};
  std::lock_guard guard(mutex_);
  place.reserved_before = !reserved_.insert(url).second;
  const std::string folder = place.path.substr(0, place.path.rfind('/'));
  if (!place.reserved_before && !folders_.contains(folder)) {
    if (auto made = temporaries_.make_folders(folder); !made) return std::unexpected(made.error());
    folders_.insert(folder);
  }
  return place;
}

}  // namespace mirrowpine_manifest::tool
