// Stopping cleanly on SIGINT and SIGTERM.
//
// While a StopSignals object lives, SIGINT and SIGTERM (and SIGUSR2, which it
// uses itself) are blocked in the thread that made it and in every thread
// started after it; a thread of its own waits for them.  The first one asks
// the work to stop through token(): the library's calls then end with a
// "stopped" error, leaving their folder as a failure does, and the command
// exits with 128 + the signal's number.  A second one ends the process at
// once; what it leaves is reclaimed by the next publish or sync, as after a
// kill.  Make it before starting any other thread, so that no thread takes
// the signals with their default action.  When no thread can be started,
// the signals keep their default action.
#pragma once

#include <atomic>
#include <stop_token>
#include <thread>

namespace mirrowpine_manifest::tool {

class StopSignals {
 public:
  StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  // Stops watching and unblocks the signals.
  ~StopSignals();

  std::stop_token token() const { return stop_.get_token(); }
  // The exit code for work that ended stopped: 128 + the signal's number,
  // or 0 when no signal asked for the stop.
  int exit_code() const;

 private:
  void watch();

  std::stop_source stop_;
  std::atomic<int> signal_{0};
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
};

}  // namespace mirrowpine_manifest::tool
