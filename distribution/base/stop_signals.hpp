// Stopping cleanly on SIGINT and SIGTERM.
//
// While a StopSignals object lives, SIGINT and SIGTERM (and SIGUSR2, which it
// uses itself) are blocked in the thread that made it and in every thread
// started after it; a thread of its own waits for them and calls the
// handler.  The handler either cleans up and has the process end at once
// with exit code 128 + the signal's number, or asks the work to stop and
// lets it end by itself; a second signal then ends the process at once.  Make it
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
  // Runs on the watching thread with the signal's number.  True: the work
  // was asked to stop and ends by itself.  False: the process ends now; the
  // handler must then not give control back to the work that was stopped
  // (it may take a lock for good, for instance).
  using Handler = std::function<bool(int signal)>;
  explicit StopSignals(Handler on_signal);
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  // Stops watching and unblocks the signals.
  ~StopSignals();

 private:
  void watch();

  Handler on_signal_;
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
};

}  // namespace mirrowpine_manifest::tool
