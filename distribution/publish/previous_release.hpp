// What a publish changes of the release the output folder held: that
// release's files, read under the folder's lock before anything is written
// (a publish may replace catalogs in place), compared with the files
// published.  Both sides are walked in order, namespaces by their bytes and
// file ids ascending, so the comparison costs one step a file; no URL is
// rendered and no key formatted but those of changed files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mirrowpine_manifest/distribution/file_change.hpp>
#include <optional>
#include <string>
#include <vector>

#include "io/folder.hpp"
#include "model/distribution.hpp"
#include "model/listing.hpp"
#include "publish/publish_plan.hpp"
#include "publish/source_tree.hpp"

namespace mirrowpine_manifest::tool {

struct FileCounts {
  std::uint64_t added = 0;
  std::uint64_t changed = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t removed = 0;
};

class PreviousRelease {
 public:
  // The files of the release `out` holds; none when it holds no manifest.
  // A manifest that cannot be read holds none, and a catalog that cannot
  // be read none of its namespace: each is a warning, since every file it
  // would list is then counted as added.
  static PreviousRelease read(const Folder& out, bool has_manifest,
                              std::vector<std::string>& warnings);

  // Compares with `sources` (ordered by namespace bytes, then file id),
  // whose contents are `files`, telling `on_change` of each file that
  // differs, in that order.
  FileCounts compare(const std::vector<SourceFile>& sources, const std::vector<HashedFile>& files,
                     const std::function<void(const distribution::FileChange&)>& on_change) const;

 private:
  std::unique_ptr<FolderSource> source_;      // the reader reads through it
  std::optional<DistributionReader> reader_;  // a version-1 listing points into it
  std::vector<NamespaceFiles> namespaces_;    // ascending by name
};

}  // namespace mirrowpine_manifest::tool
