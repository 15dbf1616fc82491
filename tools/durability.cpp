// An fsync per path for a few, one syncfs for many.
#include "durability.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "parallel.hpp"

namespace mirrowpine_manifest::tool {

namespace {

// Up to this many paths get an fsync each; beyond it one syncfs is cheaper.
constexpr std::size_t FSYNC_LIMIT = 512;
// fsync waits on the disk, not on the processor: many at once let the disk
// (and a journal, where the file system keeps one) serve them together.
constexpr std::size_t SYNC_THREADS = 32;

Result<void> sync_path(const Folder& folder, const std::string& path) {
  Fd fd(folder.open_beneath(path, O_RDONLY | O_NOFOLLOW));
  if (!fd.valid() || ::fsync(fd.get()) != 0) {
    return fail(EXIT_WRITE_FAILED,
                fmt::format("{}: cannot sync: {}", folder.describe(path), errno_text(errno)));
  }
  return {};
}

}  // namespace

Result<void> make_durable(const Folder& folder, std::span<const std::string> paths) {
  if (paths.empty()) return {};
  if (paths.size() > FSYNC_LIMIT) return folder.sync_filesystem();
  std::vector<Result<void>> synced(paths.size());
  parallel_for(
      paths.size(), [&](std::size_t i) { synced[i] = sync_path(folder, paths[i]); },
      SYNC_THREADS);
  for (const Result<void>& result : synced) {
    if (!result) return result;
  }
  return {};
}

}  // namespace mirrowpine_manifest::tool
