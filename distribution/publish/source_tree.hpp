// The source tree that publish turns into a distribution: one file per
// distributed file at <namespace>/<file-id text>, for example
// vyl/portal/0x01000827 for file 0x01000827 of namespace "vyl/portal".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/tool_error.hpp"

namespace mirrowpine_manifest::tool {

// What identifies one state of a file's content: a file whose stamp is
// unchanged has not been written since (see stat_cache.hpp).
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

struct SourceFile {
  std::string namespace_;
  std::uint32_t file_id = 0;
  std::string path;      // SRC joined with `relative`, as messages name the file
  std::string relative;  // path below the source folder, the stat cache's key
  FileStamp stamp;       // as the scan saw it
};

// Every file of `src`, ordered by namespace bytes, then file id.  Names are
// "0x" and eight hex digits in either case.  Fails on anything else, naming
// every offending path (up to a limit, then their count): a file outside a
// namespace folder, a name that is not a file id, two names for one file id,
// a symbolic link or special file, a namespace that is not UTF-8.  Links are
// never followed.  A tree beyond the walk's limits (WalkLimits: folders 64
// deep, ten million entries) fails as a whole.
Result<std::vector<SourceFile>> scan_source_tree(const std::filesystem::path& src);

}  // namespace mirrowpine_manifest::tool
