// Objects staged under their own URLs, in a folder tree that mirrors the
// distribution: .mirrowpine/staging/PID-tree/URL.  A destination folder
// that the output folder does not hold yet then goes into place whole, one
// rename for all of its objects instead of one each.  Objects for folders
// that exist already are staged under plain staging names.
//
// The folders are made, and the files created, through Temporaries, which
// removes them on failure and on stop signals.  Folders left by a killed
// publish are removed by the next one (reclaim_and_list).
#pragma once

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/tool_error.hpp"
#include "publish/temporaries.hpp"

namespace mirrowpine_manifest::tool {

class StagingTree {
 public:
  StagingTree(const Folder& out, Temporaries& temporaries);
  StagingTree(const StagingTree&) = delete;
  StagingTree& operator=(const StagingTree&) = delete;

  // Where the object of `url` is staged, its folders made; none when `url`'s
  // folder exists in the output folder already (the copy gains nothing
  // there), or is the output folder itself, or when `url` is one a reader
  // refuses (the plan reports it).  Several files of one content get the
  // same place: the first to create the file there writes it
  // (Temporaries::create_first).  Thread-safe; threads asking about
  // different folders rarely wait for each other.
  Result<std::optional<std::string>> reserve(const std::string& url);

  // The folders of the tree that hold staged objects: each mirrors a folder
  // the output folder lacked.
  std::vector<std::string> folders();

  // The folder of the tree that mirrors `relative` of the distribution.
  std::string mirror_of(std::string_view relative) const;

 private:
  // Destination folders seen so far, and whether they are mirrored, spread
  // over shards by a hash of the folder so that one lock is not taken by
  // every file.
  struct FolderShard {
    std::mutex mutex;
    std::map<std::string, bool, std::less<>> folders;
  };
  static constexpr std::size_t FOLDER_SHARDS = 64;

  const Folder& out_;
  Temporaries& temporaries_;
  std::string root_;
  std::array<FolderShard, FOLDER_SHARDS> shards_;
};

}  // namespace mirrowpine_manifest::tool
