// Choosing an origin and keeping its health.
#include "transfer/origin_pool.hpp"

#include <algorithm>

namespace mirrowpine_manifest::tool::transfer {

// Picks the origin for a transfer's next request and records how each one fared. choose() and
// finished() bracket a request: the first hands out a Choice and counts a probe, the second takes
// that count back and updates the failure streak and skip_until. Threads share the health entries,
// so the public methods that read or change them lock mutex_, while healthy() relies on its caller
// holding it. In the masks, bit i stands for origin i.
OriginMask all_origins(std::size_t count) {
  return count >= sizeof(OriginMask) * 8 ? ~OriginMask{0} : (OriginMask{1} << count) - 1;
}

OriginPool::OriginPool(std::vector<OriginUrl> origins, OriginHealthTimes times)
    : origins_(std::move(origins)), times_(times), health_(origins_.size()) {}

bool OriginPool::healthy(const Health& health, Clock::time_point now) const {
  // After a failure an origin must wait out its period, and then counts as healthy only while no
  // probe is under way, which holds it to one trial request.
  return health.failures == 0 || (now >= health.skip_until && health.probes == 0);
}

bool OriginPool::any_healthy(std::size_t usable, OriginMask excluded) const {
  const std::scoped_lock lock(mutex_);
  const auto now = Clock::now();
  for (std::size_t i = 0; i < std::min(usable, health_.size()); ++i) {
    if ((excluded & (OriginMask{1} << i)) == 0 && healthy(health_[i], now)) return true;
  }
  return false;
}

int OriginPool::failure_streak(std::size_t index) const {
  const std::scoped_lock lock(mutex_);
  return health_[index].failures;
}

std::optional<OriginPool::Choice> OriginPool::choose(std::size_t usable, OriginMask excluded,
                                                     OriginMask avoid) {
  const std::scoped_lock lock(mutex_);
  const auto now = Clock::now();
  const std::size_t count = std::min(usable, health_.size());
  const auto allowed = [&](std::size_t i) { return (excluded & (OriginMask{1} << i)) == 0; };
  std::optional<std::size_t> chosen;
  // The first pass also skips `avoid`, the second drops that preference. With `avoid` holding
  // origin 0, a healthy origin 1 wins; if origin 1 is down and origin 0 healthy, the second pass
  // returns to 0.
  for (const OriginMask skip : {avoid, OriginMask{0}}) {
    for (std::size_t i = 0; i < count && !chosen; ++i) {
      if (allowed(i) && (skip & (OriginMask{1} << i)) == 0 && healthy(health_[i], now))
        chosen = i;
    }
  }
  if (chosen) {
    Health& health = health_[*chosen];
    const bool probe = health.failures > 0;
    if (probe) ++health.probes;
    return Choice{*chosen, true, probe};
  }
  // This fallback is not counted as a probe, so finished() has no count to take back. On a tie the
  // lower index wins.
  std::optional<std::size_t> soonest;
  for (std::size_t i = 0; i < count; ++i) {
    if (allowed(i) && (!soonest || health_[i].skip_until < health_[*soonest].skip_until))
      soonest = i;
  }
  if (!soonest) return std::nullopt;
  return Choice{*soonest, false, false};
}

void OriginPool::finished(const Choice& choice, Outcome outcome) {
  const std::scoped_lock lock(mutex_);
  Health& health = health_[choice.index];
  if (choice.probe && health.probes > 0) --health.probes;
  const auto now = Clock::now();
  switch (outcome) {
    case Outcome::succeeded: health.failures = 0; break;
    case Outcome::neutral: break;
    case Outcome::failed:
      // Requests under way when an origin went down fail together: they
      // count as one failure, not as many in a row.
      if (health.failures > 0 && now < health.skip_until) break;
      ++health.failures;
      // The limit of 20 keeps the shift in range however long the streak. With the default times,
      // a first failure gives 1 s, the fifth 16 s, and the sixth 32 s, cut to 30 s.
      const int doublings = std::min(health.failures - 1, 20);
      const std::chrono::milliseconds grown = times_.backoff_base * (std::int64_t{1} << doublings);
      health.skip_until = now + std::min(times_.backoff_cap, grown);
      break;
  }
}

}  // namespace mirrowpine_manifest::tool::transfer
