// Making many files or folders beneath a folder durable at once.
//
// An fsync writes one file's pages and inode and waits for the disk; a
// syncfs writes everything dirty on the file system and waits once.  A few
// paths get an fsync each, issued together so the disk serves them at once;
// many get one syncfs, which also waits for whatever other processes wrote
// to that file system.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/tool_error.hpp"
#include "io/folder.hpp"
#include "base/name_list.hpp"

namespace mirrowpine_manifest::tool {

// Makes the files and folders `paths` (relative to `folder`, "" for the
// folder itself) durable: their content and, for a folder, the names in it.
Result<void> make_durable(const Folder& folder, std::span<const std::string> paths);
// The same for the paths in `names` and in `paths`: many names are made
// durable by the one syncfs without being listed again.
Result<void> make_durable(const Folder& folder, const NameList& names,
                          std::span<const std::string> paths);

// Files to be made durable together later, such as the objects a sync
// places at their URLs as they come: named while few enough for an fsync
// each, only counted past that, since make_durable then syncs the whole file
// system and lists none of them.  So a sync of millions of objects holds no
// name for each of them until its commit.
class DurableLater {
 public:
  void add(std::string_view path);
  std::size_t size() const { return count_; }

 private:
  friend Result<void> make_durable(const Folder& folder, const DurableLater& files);
  NameList names_;  // empty once there are too many to name
  std::size_t count_ = 0;
};

Result<void> make_durable(const Folder& folder, const DurableLater& files);

// A head start for the one syncfs that makes many files durable: once half
// of the bytes a writer announced are written, a syncfs starts on a thread
// of its own, so the disk writes the first half while the second is being
// written, and the final syncfs has half left to wait for.  Only for writes
// that make_durable would finish with a syncfs (many files, 64 MiB or more).
class EarlyWriteOut {
 public:
  EarlyWriteOut(const Folder& folder, std::size_t files, std::uint64_t bytes);
  EarlyWriteOut(const EarlyWriteOut&) = delete;
  EarlyWriteOut& operator=(const EarlyWriteOut&) = delete;
  ~EarlyWriteOut();  // waits

  // Counts `bytes` as written; the call that crosses half starts the
  // write-out.  Thread-safe.
  void wrote(std::uint64_t bytes);
  // The outcome of the syncfs, once it has finished (run here when no thread
  // was to spare); success when it never started.  A write-out failure it saw is reported here, not again later.
  Result<void> wait();

 private:
  const Folder& folder_;
  std::uint64_t start_at_;  // 0: never
  std::atomic<std::uint64_t> written_{0};
  std::future<Result<void>> running_;
};

// For many paths, make_durable (one syncfs) on a thread of its own, while
// the caller goes on; a few paths are left to the caller, to be synced with
// its own (they are not covered).  Nothing may remove or rename the paths
// until wait() has returned.  The paths are views, ascending and each once,
// of strings the caller keeps until this object is gone: a syncfs needs no
// name, and covers() searches them.
class BackgroundDurability {
 public:
  BackgroundDurability(const Folder& folder, std::vector<std::string_view> paths);
  BackgroundDurability(const BackgroundDurability&) = delete;
  BackgroundDurability& operator=(const BackgroundDurability&) = delete;
  ~BackgroundDurability();  // waits

  // The outcome of make_durable; the same on every call.
  Result<void> wait();
  // Whether `path` is one of the paths made durable.
  bool covers(std::string_view path) const;

 private:
  const Folder& folder_;
  std::vector<std::string_view> covered_;
  std::future<Result<void>> running_;
  std::optional<Result<void>> outcome_;
};

}  // namespace mirrowpine_manifest::tool
