// Reserving staging paths that mirror object URLs.
#include "publish/staging_tree.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "base/safe_url.hpp"
#include "model/layout.hpp"

namespace mirrowpine_manifest::tool {

StagingTree::StagingTree(const Folder& out, Temporaries& temporaries)
    : out_(out),
      temporaries_(temporaries),
      root_(fmt::format("{}/{}-tree", STAGING_FOLDER, ::getpid())) {}

std::string StagingTree::mirror_of(std::string_view relative) const {
  return relative.empty() ? root_ : fmt::format("{}/{}", root_, relative);
}

std::vector<std::string> StagingTree::folders() {
  std::lock_guard guard(mutex_);
  std::vector<std::string> mirrors;
  for (const auto& [folder, mirrored] : folders_) {
    if (mirrored) mirrors.push_back(mirror_of(folder));
  }
  return mirrors;
}

Result<std::optional<TreePlace>> StagingTree::reserve(const std::string& url) {
  if (!url_refusal(url).empty()) return std::nullopt;
  const std::size_t slash = url.rfind('/');
  if (slash == std::string::npos) return std::nullopt;  // its folder is `out` itself
  const std::string_view folder = std::string_view(url).substr(0, slash);
  std::lock_guard guard(mutex_);
  auto known = folders_.find(folder);
  if (known == folders_.end()) {
    auto held = out_.holds_entry(folder);
    if (!held) return std::unexpected(held.error());
    if (!*held) {
      if (auto made = temporaries_.make_folders(mirror_of(folder)); !made)
        return std::unexpected(made.error());
    }
    known = folders_.emplace(std::string(folder), !*held).first;
  }
  if (!known->second) return std::nullopt;
  return TreePlace{mirror_of(url), !reserved_.insert(url).second};
}

}  // namespace mirrowpine_manifest::tool
