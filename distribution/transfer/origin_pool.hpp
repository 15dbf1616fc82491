// The origins a fetch may take its bodies from, in order of preference, and
// how each has fared lately.
//
// A request goes to the first origin that is healthy.  One that fails (a
// connection error, a stall, a 5xx or 429, a wrong body) is skipped for a
// back-off period that doubles with each failure in a row, up to a cap;
// once the period is over, one request at a time tries it again, and the
// first success makes it healthy.  When no origin is healthy, the one whose
// period ends first is used, so a single origin is always asked.  A pool is
// shared by the fetches of one client (documents, then objects), so what one
// fetch learnt about an origin holds for the next; it may be used from
// several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "transfer/origin_url.hpp"

namespace mirrowpine_manifest::tool::transfer {

// The most origins one client is given: a primary and its mirrors.
inline constexpr std::size_t MAX_ORIGINS = 16;

// A set of origins by their index in the pool, as a bit mask.
using OriginMask = std::uint32_t;
static_assert(MAX_ORIGINS <= sizeof(OriginMask) * 8);

struct OriginHealthTimes {
  std::chrono::milliseconds backoff_base{1'000};   // skipped this long after a first failure
  std::chrono::milliseconds backoff_cap{30'000};   // the longest skip
};

class OriginPool {
 public:
  using Clock = std::chrono::steady_clock;

  // `origins` holds between 1 and MAX_ORIGINS origins, the primary first.
  explicit OriginPool(std::vector<OriginUrl> origins, OriginHealthTimes times = {});

  std::size_t size() const { return origins_.size(); }
  const OriginUrl& at(std::size_t index) const { return origins_[index]; }

  struct Choice {
    std::size_t index = 0;
    bool healthy = false;  // false: every origin allowed is in its back-off period
    bool probe = false;    // the request tries an origin again after its period
  };
  // The origin for a transfer's next request among the first `usable`
  // origins, leaving out `excluded`, and preferring to `avoid` (where the
  // transfer failed) another healthy one; none when every one is excluded.
  // Every choice is ended with finished().
  std::optional<Choice> choose(std::size_t usable, OriginMask excluded, OriginMask avoid = 0);
  // True when some origin among the first `usable`, outside `excluded`, is healthy.
  bool any_healthy(std::size_t usable, OriginMask excluded) const;
  // The failures in a row of origin `index` (0 once a request succeeded).
  int failure_streak(std::size_t index) const;

  enum class Outcome { succeeded, failed, neutral };
  // A request to `choice.index` ended: a success heals the origin, a failure
  // starts or lengthens its back-off period, a neutral end (a redirect, an
  // answer that says no) changes nothing.
  void finished(const Choice& choice, Outcome outcome);

 private:
  struct Health {
    Clock::time_point skip_until{};
    int failures = 0;  // in a row
    int probes = 0;    // requests trying it again, under way
  };
  bool healthy(const Health& health, Clock::time_point now) const;

  std::vector<OriginUrl> origins_;
  OriginHealthTimes times_;
  mutable std::mutex mutex_;
  std::vector<Health> health_;
};

// The mask of every origin of a pool of `count`.
OriginMask all_origins(std::size_t count);

}  // namespace mirrowpine_manifest::tool::transfer
