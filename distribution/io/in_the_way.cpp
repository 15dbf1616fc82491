// Clearing a folder that stands where a file of a mirror belongs: a damaged
// or tampered mirror is repaired by the next sync instead of failing on
// every run until someone removes it by hand.  Everything is removed through
// descriptors opened beneath the folder without following links, so nothing
// outside it is touched, and a bounded number of entries is looked at.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "io/folder.hpp"

namespace mirrowpine_manifest::tool {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Removes the entries of the folder `name` in `parent`, then the folder:
// its subfolders likewise, up to `depth` deep; links and other files as
// they are.  `budget` counts down the entries looked at, over the whole
// tree.  0, or the errno of the failure (ELOOP beyond the limits).
int remove_tree(int parent, const std::string& name, std::size_t depth, std::size_t& budget) {
  if (depth == 0) return ELOOP;
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  const int at = ::dirfd(dir.get());
  // Gathered first: removing while listing may make the listing skip names.
  std::vector<std::pair<std::string, bool>> entries;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string entry_name(entry->d_name);
    if (entry_name == "." || entry_name == "..") continue;
    if (budget == 0) return ELOOP;
    --budget;
    struct stat info {};
    if (::fstatat(at, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    entries.emplace_back(entry_name, S_ISDIR(info.st_mode));
  }
  for (const auto& [entry_name, is_folder] : entries) {
    const int error = is_folder ? remove_tree(at, entry_name, depth - 1, budget)
                                : (::unlinkat(at, entry_name.c_str(), 0) == 0 ? 0 : errno);
    if (error != 0 && error != ENOENT) return error;
  }
  dir.reset();
  return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace

Result<void> Folder::clear_folder_at(std::string_view rel) const {
  if (auto checked = check(rel); !checked) return checked;
  auto parent = open_parent(rel, O_PATH);
  if (!parent) return std::unexpected(parent.error());
  struct stat info {};
  if (::fstatat(parent->first.get(), parent->second.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(info.st_mode))
    return {};
  const WalkLimits limits;
  std::size_t budget = limits.max_entries;
  const int error = remove_tree(parent->first.get(), parent->second, limits.max_depth, budget);
  if (error != 0 && error != ENOENT) {
    return fail(EXIT_WRITE_FAILED,
                fmt::format("{}: in the way, a folder that cannot be removed: {}", describe(rel),
                            error == ELOOP ? std::string("nested too deep or too large")
                                           : errno_text(error)));
  }
  return {};
}

}  // namespace mirrowpine_manifest::tool
