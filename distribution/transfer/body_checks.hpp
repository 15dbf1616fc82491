// Finishing received bodies on a thread of their own.
//
// A sink's finish() checks a whole body (an object's digest), which costs
// about as much processor time as receiving it.  Run on the loop thread it
// would hold up every other transfer; here one thread finishes bodies in the
// order they complete while the loop keeps fetching, and `wake` tells the
// loop a result is ready.  When no thread can be started, submit() finishes
// each body itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transfer/body_sink.hpp"

namespace mirrowpine_manifest::tool::transfer {

class BodyChecks {
 public:
  // A finished body: the transfer's index, the URL it came from, the
  // sink's verdict.
  struct Checked {
    std::size_t index = 0;
    std::string url;
    Result<void> result;
  };

  explicit BodyChecks(std::function<void()> wake);
  BodyChecks(const BodyChecks&) = delete;
  BodyChecks& operator=(const BodyChecks&) = delete;
  // Drops the bodies not yet begun and waits for the one being finished.
  ~BodyChecks();

  // Queues `sink`, whose body is complete; nothing else may use the sink
  // until its result is taken.
  void submit(std::size_t index, std::string url, BodySink& sink);
  // The results ready so far.
  std::vector<Checked> take_results();

 private:
  struct Job {
    std::size_t index = 0;
    std::string url;
    BodySink* sink = nullptr;
  };
  void run();

  std::function<void()> wake_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<Job> jobs_;
  std::vector<Checked> results_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace mirrowpine_manifest::tool::transfer
