// The stat cache: the digest of every source file published last time,
// keyed by its path below the source folder and its stamp (device, inode,
// size, modification and change times in nanoseconds), so that a republish
// hashes only the files whose stamp changed.
//
// The cache lives in the output folder (.mirrowpine/stat-cache).  A file
// that is missing, damaged or of another format is treated as an empty
// cache; entries are only ever used when every field of the stamp matches.
// A file changed within the last second before its hashing began is not
// recorded, because a later change within the same clock tick could leave
// its stamp unchanged.
#pragma once

#include <cstdint>
#include <mirrowpine_manifest/digest.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/tool_error.hpp"
#include "io/folder.hpp"
#include "publish/source_tree.hpp"

namespace mirrowpine_manifest::tool {

class StatCache {
 public:
  // The cache kept in `out`, or an empty one.
  static StatCache load(const Folder& out);

  // The digest recorded for `file` when its stamp is unchanged.
  std::optional<Sha256Digest> find(const SourceFile& file) const;

  // Records `file`'s digest for the next load, unless the file changed at or
  // after `hashing_began_ns` less one second.  `file` is kept by reference,
  // so it must outlive save, and each file is recorded once.  Not thread-safe.
  void record(const SourceFile& file, const Sha256Digest& digest, std::int64_t hashing_began_ns);

  // Replaces the cache in `out` with the entries recorded.
  Result<void> save(const Folder& out) const;

 private:
  // A loaded entry names its path by a 64-bit fingerprint, not a string:
  // an entry is used only when the whole stamp matches too, and two paths
  // whose stamps match (device and inode included) are one file, so a
  // fingerprint that two paths share can never give a file another's digest.
  struct Entry {
    std::uint64_t path_print = 0;
    FileStamp stamp;
    Sha256Digest digest{};
  };
  struct Recorded {
    const SourceFile* file;
    Sha256Digest digest;
  };
  std::vector<Entry> loaded_;  // ascending by path_print
  std::vector<Recorded> recorded_;
};

}  // namespace mirrowpine_manifest::tool
