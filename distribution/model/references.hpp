// What the manifests of a distribution folder reference: the current one and
// the numbered history that publish keeps in manifests/.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/tool_error.hpp"
#include "io/folder.hpp"

namespace mirrowpine_manifest::tool {

// The manifest at `manifest_url` in `dist`, its catalogs (version 2) and
// every object they describe, as relative URLs.  Fails when the manifest or
// one of its catalogs cannot be read, since what it references is then
// unknown.
Result<std::set<std::string>> referenced_urls(const Folder& dist, std::string_view manifest_url);

// The history entries among `files` (paths relative to the folder),
// oldest first.
std::vector<std::string> history_entries(const std::set<std::string>& files);

}  // namespace mirrowpine_manifest::tool
