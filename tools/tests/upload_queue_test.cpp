// The push's upload queue, with jobs of its own: the bounds on what it
// holds, and a failure that ends it.
#include "sync/upload_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>

namespace {

using mirrowpine_manifest::tool::EXIT_STOPPED;
using mirrowpine_manifest::tool::fail;
using mirrowpine_manifest::tool::Result;
using mirrowpine_manifest::tool::UploadQueue;

// Jobs of random sizes and lengths: what was pushed and not yet done never
// passes the limits, however far the pushes run ahead, and no more jobs
// run at once than there are workers; a job larger than the byte limit
// goes in once the queue is empty.
TEST(UploadQueue, HoldsNoMoreThanItsLimits) {
  constexpr std::size_t WORKERS = 3;
  const UploadQueue::Limits limits{.objects = 5, .bytes = 100};
  std::atomic<std::size_t> done_objects{0};
  std::atomic<std::uint64_t> done_bytes{0};
  std::atomic<std::size_t> running{0};
  std::atomic<std::size_t> most_running{0};
  std::size_t most_objects = 0;
  std::uint64_t most_bytes = 0;
  {
    UploadQueue queue(WORKERS, limits);
    std::mt19937 random(5);
    std::size_t pushed_objects = 0;
    std::uint64_t pushed_bytes = 0;
    for (int i = 0; i < 300; ++i) {
      const std::uint64_t bytes = i == 150 ? 500 : 1 + random() % 40;
      const auto pause = std::chrono::microseconds(random() % 2000);
      ASSERT_TRUE(queue.push(bytes, [&, bytes, pause](std::size_t worker) -> Result<void> {
        EXPECT_LT(worker, WORKERS);
        const std::size_t now = ++running;
        std::size_t most = most_running;
        while (now > most && !most_running.compare_exchange_weak(most, now)) {}
        std::this_thread::sleep_for(pause);
        --running;
        done_bytes += bytes;
        ++done_objects;
        return {};
      }));
      pushed_objects += 1;
      pushed_bytes += bytes;
      most_objects = std::max(most_objects, pushed_objects - done_objects);
      if (bytes <= limits.bytes) most_bytes = std::max(most_bytes, pushed_bytes - done_bytes);
    }
    ASSERT_TRUE(queue.drain());
    EXPECT_EQ(done_objects, 300u);
  }
  EXPECT_LE(most_objects, limits.objects);
  EXPECT_LE(most_bytes, limits.bytes);
  EXPECT_LE(most_running, WORKERS);
}

// The first failure comes back from drain() and from every later push(),
// and no job queued behind it starts, on any way out.
TEST(UploadQueue, AFailureEndsIt) {
  std::promise<void> go;
  const std::shared_future<void> gate = go.get_future().share();
  std::atomic<int> later_ran{0};
  {
    UploadQueue queue(1, {.objects = 8, .bytes = 1 << 20});
    ASSERT_TRUE(queue.push(1, [&](std::size_t) -> Result<void> {
      gate.wait();
      return fail(EXIT_STOPPED, "stopped at the first");
    }));
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(queue.push(1, [&](std::size_t) -> Result<void> {
        ++later_ran;
        return {};
      }));
    }
    go.set_value();
    const auto drained = queue.drain();
    ASSERT_FALSE(drained);
    EXPECT_EQ(drained.error().exit_code, EXIT_STOPPED);
    EXPECT_EQ(drained.error().message, "stopped at the first");
    const auto pushed = queue.push(1, [&](std::size_t) -> Result<void> {
      ++later_ran;
      return {};
    });
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().message, "stopped at the first");
  }
  EXPECT_EQ(later_ran, 0);
}

}  // namespace
