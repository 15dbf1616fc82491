// The uploads of a push, run by a few threads that each take the next one
// as they come free, while the push fetches the local copies of the next
// objects.  What the queue holds (queued or going up) is bounded by count
// and by bytes, so the fetch runs ahead of the uploads by at most that much
// disk.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/tool_error.hpp"

namespace mirrowpine_manifest::tool {

class UploadQueue {
 public:
  // One upload, on the connection of the worker it is given.
  using Job = std::move_only_function<Result<void>(std::size_t worker)>;
  struct Limits {
    std::size_t objects = 0;
    std::uint64_t bytes = 0;
  };

  // Starts `workers` threads, or as many as can be had; with none, push()
  // runs each job itself.
  UploadQueue(std::size_t workers, Limits limits);
  UploadQueue(const UploadQueue&) = delete;
  UploadQueue& operator=(const UploadQueue&) = delete;
  // Takes no further job and waits for those going up.
  ~UploadQueue();

  // Queues `job`, of `bytes`, once the queue has room for it (an empty
  // queue takes a job of any size).  Fails with the first job's failure,
  // after which no queued job starts.
  Result<void> push(std::uint64_t bytes, Job job);
  // Waits until every job queued is done, or one has failed.
  Result<void> drain();

 private:
  struct Queued {
    std::uint64_t bytes = 0;
    Job job;
  };
  void work(std::size_t worker);
  // Runs `queued`, then gives back its room; called without the lock.
  void run(std::size_t worker, Queued queued);
  Result<void> failure() const;  // under the lock

  const Limits limits_;
  std::mutex mutex_;
  // Workers wait for a job (one is woken for each), the pushing thread for
  // room or for the end: one wake-up per event, not one per worker.
  std::condition_variable job_ready_;
  std::condition_variable room_made_;
  std::deque<Queued> queued_;
  std::size_t held_objects_ = 0;  // queued or going up
  std::uint64_t held_bytes_ = 0;
  std::optional<ToolError> failure_;
  bool closing_ = false;
  // Last, so that the threads end before the members above go.
  std::vector<std::jthread> workers_;
};

}  // namespace mirrowpine_manifest::tool
