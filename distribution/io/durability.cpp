// An fsync per path for a few, one syncfs for many.
#include "io/durability.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/parallel.hpp"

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

Result<void> make_durable(const Folder& folder, const NameList& names,
                          std::span<const std::string> paths) {
  if (names.size() + paths.size() > FSYNC_LIMIT) return folder.sync_filesystem();
  std::vector<std::string> all(paths.begin(), paths.end());
  (void)names.for_each([&](std::string_view name) -> Result<void> {
    all.emplace_back(name);
    return {};
  });
  return make_durable(folder, all);
}

void DurableLater::add(std::string_view path) {
  if (++count_ <= FSYNC_LIMIT) {
    names_.add(path);
  } else if (names_.size() > 0) {
    names_.clear();
  }
}

Result<void> make_durable(const Folder& folder, const DurableLater& files) {
  if (files.count_ > FSYNC_LIMIT) return folder.sync_filesystem();
  return make_durable(folder, files.names_, {});
}

// Below this, the disk's head start is not worth a syncfs of its own.
constexpr std::uint64_t EARLY_WRITE_OUT_BYTES = std::uint64_t{64} << 20;

EarlyWriteOut::EarlyWriteOut(const Folder& folder, std::size_t files, std::uint64_t bytes)
    : folder_(folder),
      start_at_(files > FSYNC_LIMIT && bytes >= EARLY_WRITE_OUT_BYTES ? bytes / 2 : 0) {}

EarlyWriteOut::~EarlyWriteOut() { (void)wait(); }

void EarlyWriteOut::wrote(std::uint64_t bytes) {
  const std::uint64_t before = written_.fetch_add(bytes);
  if (start_at_ == 0 || before >= start_at_ || before + bytes < start_at_) return;
  running_ = run_async([this] { return folder_.sync_filesystem(); });
}

Result<void> EarlyWriteOut::wait() {
  return running_.valid() ? running_.get() : Result<void>{};
}

BackgroundDurability::BackgroundDurability(const Folder& folder,
                                           std::vector<std::string_view> paths)
    : folder_(folder) {
  if (paths.size() <= FSYNC_LIMIT) {
    outcome_ = Result<void>{};
    return;
  }
  covered_ = std::move(paths);
  running_ = run_async([this] { return folder_.sync_filesystem(); });
}

bool BackgroundDurability::covers(std::string_view path) const {
  return std::ranges::binary_search(covered_, path);
}

BackgroundDurability::~BackgroundDurability() { (void)wait(); }

Result<void> BackgroundDurability::wait() {
  if (!outcome_) outcome_ = running_.get();
  return *outcome_;
}

}  // namespace mirrowpine_manifest::tool
