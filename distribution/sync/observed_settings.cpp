// Transfer settings from a public operation's options.
#include "sync/observed_settings.hpp"

#include <algorithm>

namespace mirrowpine_manifest::tool {

// Out-of-range counts are clamped, not refused: jobs of 0 or -2 become 1, and retries of -1 become
// 0. The timeout is passed on as given, and each retry is forwarded to the observer through a held
// reference.
transfer::FetchSettings observed_settings(int jobs, int retries, std::chrono::seconds timeout,
                                          distribution::Observer& observer,
                                          std::stop_token stop) {
  transfer::FetchSettings settings;
  settings.jobs = std::max(jobs, 1);
  settings.max_retries = std::max(retries, 0);
  settings.attempt_timeout = timeout;
  settings.on_retry = [&observer](std::string_view failure, std::chrono::milliseconds wait) {
    observer.retry(failure, wait);
  };
  settings.stop = std::move(stop);
  return settings;
}

}  // namespace mirrowpine_manifest::tool
