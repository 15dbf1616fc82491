// A push's uploads, taken by its workers as they come free.
#include "sync/upload_queue.hpp"

#include <system_error>
#include <utility>

#include "base/no_throw.hpp"

namespace mirrowpine_manifest::tool {

UploadQueue::UploadQueue(std::size_t workers, Limits limits) : limits_(limits) {
  try {
    for (std::size_t worker = 0; worker < workers; ++worker)
      workers_.emplace_back([this, worker] { work(worker); });
  } catch (const std::system_error&) {
    // No thread to spare: the workers started do the work.
  }
}

UploadQueue::~UploadQueue() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  job_ready_.notify_all();
}

Result<void> UploadQueue::failure() const {
  if (failure_) return std::unexpected(*failure_);
  return {};
}

Result<void> UploadQueue::push(std::uint64_t bytes, Job job) {
  if (workers_.empty()) {
    if (auto done = job(0); !done) return done;
    return {};
  }
  std::unique_lock lock(mutex_);
  room_made_.wait(lock, [&] {
    return failure_ || held_objects_ == 0 ||
           (held_objects_ < limits_.objects && held_bytes_ + bytes <= limits_.bytes);
  });
  if (failure_) return failure();
  ++held_objects_;
  held_bytes_ += bytes;
  queued_.push_back({bytes, std::move(job)});
  lock.unlock();
  job_ready_.notify_one();
  return {};
}

Result<void> UploadQueue::drain() {
  std::unique_lock lock(mutex_);
  room_made_.wait(lock, [&] { return failure_ || held_objects_ == 0; });
  return failure();
}

void UploadQueue::work(std::size_t worker) {
  std::unique_lock lock(mutex_);
  while (true) {
    job_ready_.wait(lock, [&] { return closing_ || failure_ || !queued_.empty(); });
    if (closing_ || failure_) return;
    Queued next = std::move(queued_.front());
    queued_.pop_front();
    lock.unlock();
    run(worker, std::move(next));
    lock.lock();
  }
}

void UploadQueue::run(std::size_t worker, Queued queued) {
  // On a thread of its own, where an exception would end the process.
  auto done = guarded([&] { return queued.job(worker); });
  bool failed_now = false;
  {
    std::lock_guard lock(mutex_);
    --held_objects_;
    held_bytes_ -= queued.bytes;
    if (!done && !failure_) {
      failure_ = std::move(done.error());
      failed_now = true;
    }
  }
  room_made_.notify_all();
  // The other workers stop waiting for jobs that will not come.
  if (failed_now) job_ready_.notify_all();
}

}  // namespace mirrowpine_manifest::tool
