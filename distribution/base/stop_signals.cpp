// A thread that waits for SIGINT and SIGTERM, runs a clean-up, then exits.
#include "base/stop_signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <system_error>
#include <utility>

namespace mirrowpine_manifest::tool {

namespace {

// SIGINT and SIGTERM stop the process; SIGUSR2, sent to the watching thread
// alone, ends the watch.
sigset_t watched_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR2);
  return signals;
}

}  // namespace

StopSignals::StopSignals(std::function<void()> before_exit)
    : before_exit_(std::move(before_exit)) {
  const sigset_t signals = watched_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    watcher_ = std::thread([this] { watch(); });
  } catch (const std::system_error&) {
    // No thread to spare: the signals keep their default action, and what
    // they leave behind is reclaimed as after a kill.
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  }
}

StopSignals::~StopSignals() {
  if (!watcher_.joinable()) return;
  stopping_.store(true);
  pthread_kill(watcher_.native_handle(), SIGUSR2);
  watcher_.join();
  const sigset_t signals = watched_signals();
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

void StopSignals::watch() {
  const sigset_t signals = watched_signals();
  while (!stopping_.load()) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0 || signal == SIGUSR2) continue;
    before_exit_();
    ::_exit(128 + signal);
  }
}

}  // namespace mirrowpine_manifest::tool
