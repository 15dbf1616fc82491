// Retry decisions and exponential backoff with jitter.
#include "transfer/retry_policy.hpp"

#include <algorithm>

namespace mirrowpine_manifest::tool::transfer {

// Decides from the status whether another attempt is worthwhile, and computes a wait that doubles
// per retry, shrinks by random jitter and gives way to a longer Retry-After within the cap.
bool is_retryable_status(long status) { return status == 429 || (status >= 500 && status <= 599); }

std::chrono::milliseconds backoff_delay(const FetchSettings& settings, int retry,
                                        std::optional<std::chrono::seconds> retry_after,
                                        std::mt19937_64& random) {
  using std::chrono::milliseconds;
  const int doublings = std::clamp(retry - 1, 0, 30);
  const auto cap = std::max(settings.backoff_cap, milliseconds(0));
  // With a base of 500 ms, retry 1 gives 500 and retry 4 gives 500 << 3 = 4000.
  const milliseconds grown =
      std::min(cap, milliseconds(settings.backoff_base.count() << std::min(doublings, 20)));
  std::uniform_real_distribution<double> jitter(0.5, 1.0);
  milliseconds delay(static_cast<milliseconds::rep>(static_cast<double>(grown.count()) *
                                                    jitter(random)));
  if (retry_after) delay = std::max(delay, milliseconds(*retry_after));
  // Retry-After can exceed the cap, so the cap is applied again: 120 s becomes the default 30 s.
  return std::min(delay, cap);
}

}  // namespace mirrowpine_manifest::tool::transfer
