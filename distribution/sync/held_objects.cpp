// The partial and verified folders of a sync.
#include "sync/held_objects.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <vector>

#include "model/layout.hpp"

namespace mirrowpine_manifest::tool {

namespace {

bool is_hex_digest(std::string_view text) {
  return (text.size() == 64 || text.size() == 32) &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Removes the held files of `folder`, looking at no more entries than a
// listing of DEST would.
Result<std::uint64_t> clear_folder(const Folder& dest, std::string_view folder) {
  Fd fd(dest.open_beneath(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (!fd.valid()) {
    if (errno == ENOENT) return 0;
    return fail(EXIT_WRITE_FAILED,
                fmt::format("{}: cannot open the folder: {}", dest.describe(folder),
                            errno_text(errno)));
  }
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd.get()));
  if (!dir) {
    return fail(EXIT_WRITE_FAILED, fmt::format("{}: cannot list the folder: {}",
                                               dest.describe(folder), errno_text(errno)));
  }
  fd.release();
  const int at = ::dirfd(dir.get());
  // Gathered first: removing while listing may make the listing skip names.
  std::vector<std::string> held;
  std::size_t seen = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (++seen > WalkLimits{}.max_entries) break;
    struct stat info {};
    if (is_held_name(entry->d_name) && ::fstatat(at, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode))
      held.emplace_back(entry->d_name);
  }
  std::uint64_t removed = 0;
  for (const std::string& name : held) {
    if (::unlinkat(at, name.c_str(), 0) == 0) {
      ++removed;
    } else if (errno != ENOENT) {
      return fail(EXIT_WRITE_FAILED,
                  fmt::format("{}/{}: cannot remove: {}", dest.describe(folder), name,
                              errno_text(errno)));
    }
  }
  return removed;
}

}  // namespace

std::optional<std::string> held_name(const ObjectRef& object) {
  if (!is_hex_digest(object.digest)) return std::nullopt;
  return fmt::format("{}-{}", object.digest, object.size);
}

bool is_held_name(std::string_view name) {
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos || !is_hex_digest(name.substr(0, dash))) return false;
  const std::string_view size = name.substr(dash + 1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(size.data(), size.data() + size.size(), value);
  // Written as held_name writes it: no sign, no leading zero.
  return !size.empty() && error == std::errc() && end == size.data() + size.size() &&
         (size == "0" || size.front() != '0');
}

std::string partial_path(std::string_view name) {
  return fmt::format("{}/{}", PARTIAL_FOLDER, name);
}

std::string verified_path(std::string_view name) {
  return fmt::format("{}/{}", VERIFIED_FOLDER, name);
}

Result<std::uint64_t> clear_held(const Folder& dest) {
  std::uint64_t removed = 0;
  for (const std::string_view folder : {PARTIAL_FOLDER, VERIFIED_FOLDER}) {
    auto cleared = clear_folder(dest, folder);
    if (!cleared) return cleared;
    removed += *cleared;
  }
  return removed;
}

}  // namespace mirrowpine_manifest::tool
