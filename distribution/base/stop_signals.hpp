// Stopping cleanly on SIGINT and SIGTERM.
//
// While a StopSignals object lives, SIGINT and SIGTERM (and SIGUSR2, which it
// uses itself) are blocked in the thread that made it and in every thread
// started after it; a thread of its own waits for them, calls `before_exit`
// and ends the process with exit code 128 + the signal's number.  Make it
// before starting any other thread, so that no thread takes the signals with
// their default action.  When no thread can be started, the signals keep
// their default action.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace mirrowpine_manifest::tool {

class StopSignals {
 public:
  // `before_exit` runs on the watching thread; it must not return control to
  // the work that was stopped (it may take a lock for good, for instance).
  explicit StopSignals(std::function<void()> before_exit);
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  // Stops watching and unblocks the signals.
  ~StopSignals();

 private:
  void watch();

  std::function<void()> before_exit_;
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
};

}  // namespace mirrowpine_manifest::tool
