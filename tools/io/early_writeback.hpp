// Starting the write-out of finished files early, on a thread of its own.
//
// A file written through the page cache reaches the disk only when the
// kernel's flusher gets to it (about 30 s later) or when it is synced; a
// writer that syncs many files at the end then waits for all of their bytes
// at once.  Handing each file here as soon as it is complete lets the disk
// write it while the next ones are still coming in, so the final sync has
// little left to wait for.  This is only a head start: it makes nothing
// durable, and its failures are left for that sync to report (the kernel
// keeps a write-out error for it).
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "io/folder.hpp"

namespace mirrowpine_manifest::tool {

class EarlyWriteback {
 public:
  explicit EarlyWriteback(Folder folder);
  EarlyWriteback(const EarlyWriteback&) = delete;
  EarlyWriteback& operator=(const EarlyWriteback&) = delete;
  // Stops, dropping the files not yet started.
  ~EarlyWriteback();

  // Queues the file `rel` (beneath the folder), complete and closed.
  void start(std::string rel);
  // Stops, dropping the files not yet started; returns when no file is
  // being opened any more, so that they may be renamed.
  void stop();

 private:
  void run();

  Folder folder_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace mirrowpine_manifest::tool
