// One thread taking bodies off a queue and finishing them.
#include "transfer/body_checks.hpp"

#include <system_error>
#include <utility>

#include "base/no_throw.hpp"

namespace mirrowpine_manifest::tool::transfer {

BodyChecks::BodyChecks(std::function<void()> wake) : wake_(std::move(wake)) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to spare: submit() finishes each body itself.
  }
}

BodyChecks::~BodyChecks() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  queued_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void BodyChecks::submit(std::size_t index, std::string url, BodySink& sink) {
  if (!thread_.joinable()) {
    Result<void> result = sink.finish();
    const std::lock_guard lock(mutex_);
    results_.push_back(Checked{index, std::move(url), std::move(result)});
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    jobs_.push_back(Job{index, std::move(url), &sink});
  }
  queued_.notify_one();
}

std::vector<BodyChecks::Checked> BodyChecks::take_results() {
  const std::lock_guard lock(mutex_);
  return std::exchange(results_, {});
}

void BodyChecks::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      queued_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // On a thread of its own, where an exception would end the process.
    Result<void> result = guarded([&] { return job.sink->finish(); });
    {
      const std::lock_guard lock(mutex_);
      results_.push_back(Checked{job.index, std::move(job.url), std::move(result)});
    }
    wake_();
  }
}

}  // namespace mirrowpine_manifest::tool::transfer
