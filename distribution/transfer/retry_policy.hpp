// When the fetcher tries again and how long it waits first.
#pragma once

#include <chrono>
#include <optional>
#include <random>

#include "transfer/fetcher.hpp"

namespace mirrowpine_manifest::tool::transfer {

// True for the statuses worth another attempt: 429 and every 5xx.
bool is_retryable_status(long status);

// The wait before retry number `retry` (1 for the first): the base doubled
// each time, capped, scaled by a random factor in [0.5, 1] so clients that
// failed together do not come back together.  A Retry-After from the origin
// lengthens it, up to the cap.
std::chrono::milliseconds backoff_delay(const FetchSettings& settings, int retry,
                                        std::optional<std::chrono::seconds> retry_after,
                                        std::mt19937_64& random);

}  // namespace mirrowpine_manifest::tool::transfer
