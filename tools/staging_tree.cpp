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

std::vector<std::string> StagingTree::folders() {
  std::lock_guard guard(mutex_);
  return {folders_.begin(), folders_.end()};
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
