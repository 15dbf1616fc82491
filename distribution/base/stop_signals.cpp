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

StopSignals::StopSignals(Handler on_signal) : on_signal_(std::move(on_signal)) {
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
  bool asked = false;
  while (!stopping_.load()) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0 || signal == SIGUSR2) continue;
    if (asked || !on_signal_(signal)) ::_exit(128 + signal);
    asked = true;
  }
}

}  // namespace mirrowpine_manifest::tool
