// The source tree that publish turns into a distribution: one file per
// distributed file at <namespace>/<file-id text>, for example
// vyl/portal/0x01000827 for file 0x01000827 of namespace "vyl/portal".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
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

// The length of a source file's name: "0x" and eight hex digits.
inline constexpr std::size_t FILE_ID_TEXT_SIZE = 10;

struct SourceFile {
  std::string namespace_;
  std::uint32_t file_id = 0;
  std::string path;  // SRC joined with the path below it, as messages name the file
  FileStamp stamp;   // as the scan saw it

  // The path below the source folder, the stat cache's key: the end of
  // `path`, "<namespace>/<file-id text>", kept once rather than twice.
  std::string_view relative() const {
    return std::string_view(path).substr(path.size() - namespace_.size() - 1 - FILE_ID_TEXT_SIZE);
  }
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
