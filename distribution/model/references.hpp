// What the manifests of a distribution reference: the current one and the
// numbered history that publish and sync keep in manifests/.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/tool_error.hpp"
#include "io/folder.hpp"
#include "model/listing.hpp"

namespace mirrowpine_manifest::tool {

// Calls `visit` with every URL the manifest that `reader` read from
// `manifest_url` references: that URL itself (and the signature's beside
// the current manifest), its catalogs (version 2), every object they
// describe and the boot archive.  A URL may come more than once.  Fails
// when a catalog cannot be read, since what it references is then unknown.
Result<void> visit_references(const DistributionReader& reader, std::string_view manifest_url,
                              const std::function<void(std::string_view)>& visit);

// The manifest at `manifest_url` in `dist` and what it references
// (visit_references), as relative URLs.  Fails when the manifest or one of
// its catalogs cannot be read.
Result<std::set<std::string>> referenced_urls(const Folder& dist, std::string_view manifest_url);

// The history entries among `files` (paths relative to the folder),
// oldest first.
std::vector<std::string> history_entries(const std::set<std::string>& files);

}  // namespace mirrowpine_manifest::tool
