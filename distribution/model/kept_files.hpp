// What a prune keeps of a distribution, in a folder or in object storage:
// every document and object that the current manifest or one of the last
// `keep` history entries references, and the top-level folders that any
// manifest, kept or not, uses.  Only files inside those folders are
// candidates for removal, so files an operator put at the top of the
// distribution or in folders of their own stay.
//
// The references are held as URL fingerprints (url_fingerprints.hpp), not
// as strings: a collision can only keep a file that could have gone, never
// remove one a kept manifest references.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/tool_error.hpp"
#include "base/url_fingerprints.hpp"
#include "model/listing.hpp"

namespace mirrowpine_manifest::tool {

class KeptFiles {
 public:
  // Whether the file at `url` (relative to the distribution) goes: inside
  // a folder that manifests use, and referenced by no kept manifest.
  bool removes(std::string_view url) const;
  // Whether `folder` (relative) is inside a folder that manifests use: an
  // emptied folder there goes too.
  bool in_used_folder(std::string_view folder) const;

 private:
  friend Result<KeptFiles> kept_files(const DocumentSource&, const std::vector<std::string>&,
                                      std::size_t, const DistributionReader*);
  UrlFingerprints urls_;
  std::set<std::string, std::less<>> folders_;
};

// What the current manifest (MANIFEST_NAME) and the last `keep` of
// `history` (entry URLs, oldest first) reference, read through `source`.
// `current`: the reader of the current manifest when the caller holds it
// already, its catalogs read through `source`; else it is read.  A kept
// entry of the current manifest's very bytes is not decoded again.  An
// entry beyond the last `keep` is read for its folders only, and skipped
// when it cannot be read.  Fails when the current manifest or a kept entry,
// or one of their catalogs, cannot be read: what it references would be
// unknown.
Result<KeptFiles> kept_files(const DocumentSource& source, const std::vector<std::string>& history,
                             std::size_t keep, const DistributionReader* current = nullptr);

}  // namespace mirrowpine_manifest::tool
