// Learning the digest of every file a publish distributes, on all cores.
//
// A source file whose stamp the stat cache knows is not read.  Every other
// file is copied into the output folder's staging area as it is hashed, so a
// new object is read once and written once: a file of up to 1 MiB under its
// object's URL in the staging tree (staging_tree.hpp), a larger one under a
// staging name.  The store renames the copy into place, or removes it when
// the object is there already.
#pragma once

#include <stop_token>

#include "base/stage_observer.hpp"

#include <filesystem>
#include <optional>
#include <vector>

#include "base/tool_error.hpp"
#include "publish/publish_plan.hpp"
#include "publish/source_tree.hpp"
#include "publish/staging_tree.hpp"
#include "publish/stat_cache.hpp"
#include "publish/temporaries.hpp"

namespace mirrowpine_manifest::tool {

struct HashedSources {
  std::vector<HashedFile> files;  // files[i] is the content of sources[i]
  std::optional<HashedFile> boot;
  std::size_t read = 0;           // files read rather than found in the cache
};

// Where the copies go, and the settings their URLs are rendered with.
struct StagingTarget {
  const Folder& out;
  const PublishSettings& settings;
  StagingTree& tree;
};

// Hashes `sources` (and the boot archive, when the settings name one),
// recording every digest in `cache`.  With `rehash` the cache is not
// consulted.  The first failure, in order, is returned.  `stages` hears of
// each file as it is hashed; once `stop` is requested, no file is begun.
Result<HashedSources> hash_sources(const std::vector<SourceFile>& sources, const StagingTarget& staging,
                                   StatCache& cache, Temporaries& temporaries, bool rehash,
                                   StageObserver& stages, std::stop_token stop);

}  // namespace mirrowpine_manifest::tool
