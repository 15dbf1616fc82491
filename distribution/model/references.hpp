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
#include "model/listing.hpp"

namespace mirrowpine_manifest::tool {

// Calls `visit` with every URL the manifest that `reader` read from
// `manifest_url` references: that URL itself (and the signature's beside
// the current manifest), its catalogs (version 2), every object they
// describe and the boot archive.  A URL may come more than once.  Fails
// when a catalog cannot be read, since what it references is then unknown.
Result<void> visit_references(const DistributionReader& reader, std::string_view manifest_url,
                              const std::function<void(std::string_view)>& visit);

// The manifest at `url` in `source`, read for its references only.
Result<DistributionReader> read_manifest_at(const DocumentSource& source, std::string_view url);

// Reads the manifest at `url` and visits what it references
// (visit_references).  Fails when the manifest or one of its catalogs
// cannot be read.
Result<void> visit_manifest(const DocumentSource& source, const std::string& url,
                            const std::function<void(std::string_view)>& visit);

// Whether the document at `url` holds `facts`'s bytes, by its size first,
// then its SHA-256 as it streams by; nothing of it is kept.  False as well
// when it cannot be read: the caller then reads it as any other.  A history
// entry that holds the current manifest's bytes need not be decoded again.
bool holds_document(const DocumentSource& source, std::string_view url,
                    const DocumentFacts& facts);

// The history entries among `files` (paths relative to the folder),
// oldest first.
std::vector<std::string> history_entries(const std::set<std::string>& files);

}  // namespace mirrowpine_manifest::tool
