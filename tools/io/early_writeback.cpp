// One thread: open, sync_file_range(SYNC_FILE_RANGE_WRITE), close.
#include "io/early_writeback.hpp"

#include <fcntl.h>

namespace mirrowpine_manifest::tool {

EarlyWriteback::EarlyWriteback(Folder folder)
    : folder_(std::move(folder)), thread_([this] { run(); }) {}

EarlyWriteback::~EarlyWriteback() { stop(); }

void EarlyWriteback::start(std::string rel) {
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(rel));
  }
  wake_.notify_one();
}

void EarlyWriteback::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void EarlyWriteback::run() {
  for (;;) {
    std::string rel;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      rel = std::move(queue_.front());
      queue_.pop_front();
    }
    const Fd fd(folder_.open_beneath(rel, O_RDONLY | O_NOFOLLOW));
    if (fd.valid()) (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  }
}

}  // namespace mirrowpine_manifest::tool
