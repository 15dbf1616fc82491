// Reserving staging paths that mirror object URLs.
#include "publish/staging_tree.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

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
  std::vector<std::string> mirrors;
  for (FolderShard& shard : shards_) {
    std::lock_guard guard(shard.mutex);
    for (const auto& [folder, mirrored] : shard.folders) {
      if (mirrored) mirrors.push_back(mirror_of(folder));
    }
  }
  std::ranges::sort(mirrors);
  return mirrors;
}

Result<std::optional<std::string>> StagingTree::reserve(const std::string& url) {
  if (!url_refusal(url).empty()) return std::nullopt;
  const std::size_t slash = url.rfind('/');
  if (slash == std::string::npos) return std::nullopt;  // its folder is `out` itself
  const std::string_view folder = std::string_view(url).substr(0, slash);
  FolderShard& shard = shards_[std::hash<std::string_view>{}(folder) % FOLDER_SHARDS];
  std::lock_guard guard(shard.mutex);
  auto known = shard.folders.find(folder);
  if (known == shard.folders.end()) {
    auto held = out_.holds_entry(folder);
    if (!held) return std::unexpected(held.error());
    if (!*held) {
      if (auto made = temporaries_.make_folders(mirror_of(folder)); !made)
        return std::unexpected(made.error());
    }
    known = shard.folders.emplace(std::string(folder), !*held).first;
  }
  if (!known->second) return std::nullopt;
  return mirror_of(url);
}

}  // namespace mirrowpine_manifest::tool
