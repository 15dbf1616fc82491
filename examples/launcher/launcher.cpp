// Keeps a local copy of a distribution up to date, as a game launcher does:
// a progress bar of its own, and Ctrl-C as its cancel button.
//
//   launcher ORIGIN DEST [TRUSTED_KEY.pub]
//
// ORIGIN is an http(s):// base URL or a distribution folder; DEST becomes a
// verified mirror of it.  Cancelled, DEST still holds the previous release,
// whole, and the next run reuses what this one fetched.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mirrowpine_manifest/distribution/sync.hpp>
#include <stop_token>
#include <string>
#include <thread>

namespace md = mirrowpine_manifest::distribution;

namespace {

// The launcher's own view of a sync: a one-line bar on standard error.
class ProgressBar final : public md::Observer {
 public:
  void transfer(const md::TransferProgress& progress) override {
    const double total = progress.bytes_total > 0 ? static_cast<double>(progress.bytes_total) : 1;
    const int percent = static_cast<int>(100 * static_cast<double>(progress.bytes_done) / total);
    std::fprintf(stderr, "\rupdating: %3d%% (%llu of %llu files)", percent,
                 static_cast<unsigned long long>(progress.objects_done),
                 static_cast<unsigned long long>(progress.objects_total));
  }
  void retry(std::string_view failure, std::chrono::milliseconds wait) override {
    std::fprintf(stderr, "\nnetwork trouble, retrying in %lld ms: %s\n",
                 static_cast<long long>(wait.count()), md::printable(failure).c_str());
  }
  void notice(std::string_view text) override {
    std::fprintf(stderr, "%s\n", md::printable(text).c_str());
  }
};

// Waits for SIGINT on a thread of its own and asks the sync to stop.  A
// stop_source may not be touched from a signal handler, so the signal is
// blocked everywhere and taken with sigwait instead.  However main ends,
// the destructor wakes the waiting thread before joining it, so a failed
// update never leaves the launcher hanging.
class SigintCanceller {
 public:
  explicit SigintCanceller(std::stop_source stop) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any other thread starts
    thread_ = std::jthread([signals, stop]() mutable {
      int signal = 0;
      if (sigwait(&signals, &signal) == 0 && !done_.load()) stop.request_stop();
    });
  }
  ~SigintCanceller() {
    done_.store(true);
    pthread_kill(thread_.native_handle(), SIGINT);
  }
  SigintCanceller(const SigintCanceller&) = delete;
  SigintCanceller& operator=(const SigintCanceller&) = delete;

 private:
  static inline std::atomic<bool> done_{false};
  std::jthread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: launcher ORIGIN DEST [TRUSTED_KEY.pub]\n");
    return 2;
  }
  md::SyncOptions options;
  options.origin = argv[1];
  options.dest = argv[2];
  if (argc == 4) options.trusted_keys.emplace_back(argv[3]);
  // Through network trouble the sync goes on while anything still arrives;
  // once nothing has for this long, the player hears of it (the next start
  // resumes what this one fetched).
  options.give_up_after = std::chrono::seconds(20);

  std::stop_source stop;
  const SigintCanceller canceller(stop);
  ProgressBar bar;
  auto report = md::sync(options, &bar, stop.get_token());
  std::fprintf(stderr, "\n");
  if (!report) {
    if (report.error().kind == md::ErrorKind::stopped) {
      std::fprintf(stderr, "cancelled: the previous release is still in place\n");
      return 130;
    }
    std::fprintf(stderr, "update failed: %s\n", md::printable(report.error().message).c_str());
    return 1;
  }
  std::printf("up to date: %llu files, %llu fetched (%llu bytes), %llu reused\n",
              static_cast<unsigned long long>(report->files),
              static_cast<unsigned long long>(report->objects_fetched),
              static_cast<unsigned long long>(report->object_bytes),
              static_cast<unsigned long long>(report->objects_reused));
  return 0;
}
