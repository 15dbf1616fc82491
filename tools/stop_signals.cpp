// A thread that waits for SIGINT and SIGTERM and asks the work to stop.
#include "stop_signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <system_error>

namespace mirrowpine_manifest::tool {

namespace {

// SIGINT and SIGTERM stop the work; SIGUSR2, sent to the watching thread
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

StopSignals::StopSignals() {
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

int StopSignals::exit_code() const {
  const int signal = signal_.load();
  return signal == 0 ? 0 : 128 + signal;
}

void StopSignals::watch() {
  const sigset_t signals = watched_signals();
  while (!stopping_.load()) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0 || signal == SIGUSR2) continue;
    if (signal_.exchange(signal) != 0) ::_exit(128 + signal);  // the second: at once
    stop_.request_stop();
  }
}

}  // namespace mirrowpine_manifest::tool
