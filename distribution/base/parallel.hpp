// Running one job per item on a few threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <future>
#include <system_error>
#include <utility>
#include <thread>
#include <vector>

namespace mirrowpine_manifest::tool {

namespace detail {
inline std::atomic<std::size_t>& job_count_setting() {
  static std::atomic<std::size_t> jobs{0};
  return jobs;
}
}  // namespace detail

// How many threads parallel work uses unless a call says otherwise: one per
// core, or what the public distribution::set_job_count (distribution/jobs.hpp)
// gave last.  Process-wide.
inline std::size_t job_count() {
  const std::size_t jobs = detail::job_count_setting().load(std::memory_order_relaxed);
  return jobs != 0 ? jobs : std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
}

// Starts `job` on a thread of its own.  With no thread to spare, the job is
// run by the first get() or wait() on the future instead: never a failure.
template <class Job>
auto run_async(Job job) {
  try {
    return std::async(std::launch::async, job);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::move(job));
  }
}

// Calls job(i) once for every i in [0, count), on up to `threads` threads
// (job_count() unless the jobs wait on something other than
// the processor).
// Jobs must be independent; each writes only its own result slot.  An
// exception thrown by a job is rethrown here after every thread has stopped.
template <class Job>
void parallel_for(std::size_t count, Job job, std::size_t threads = job_count()) {
  threads = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(count, 1));
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) job(i);
  };
  std::vector<std::future<void>> workers;
  for (std::size_t t = 1; t < threads; ++t)
    workers.push_back(run_async(worker));
  worker();
  for (auto& running : workers) running.get();
}

}  // namespace mirrowpine_manifest::tool
