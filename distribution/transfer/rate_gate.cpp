// The token bucket behind a rate limit.
#include "transfer/rate_gate.hpp"

#include <algorithm>

namespace mirrowpine_manifest::tool::transfer {

namespace {

// Meters body bytes against a rate and a pause that are read from the control at each call, so a
// change applies in mid-transfer. refill() earns tokens for elapsed time, open() tests the balance
// and admit() spends it. Nothing here locks, so calls on one gate must not overlap.
constexpr double kBucketSeconds = 0.1;     // the most the bucket runs ahead
constexpr long kPausableBuffer = 64 * 1024;  // with a control and no rate
constexpr long kSmallestBuffer = 4 * 1024;

}  // namespace

RateGate::RateGate(std::shared_ptr<const distribution::TransferControl> control)
    : control_(std::move(control)), last_(Clock::now()) {
  if (control_) tokens_ = static_cast<double>(control_->rate_limit()) * kBucketSeconds;
}

bool RateGate::open() const {
  if (!control_) return true;
  if (control_->paused()) return false;
  return control_->rate_limit() == 0 || tokens_ > 0;
}

bool RateGate::admit(std::size_t bytes) {
  if (!open()) return false;
  if (control_ && control_->rate_limit() > 0) tokens_ -= static_cast<double>(bytes);
  return true;
}

void RateGate::refill(Clock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  if (!control_) return;
  const auto rate = static_cast<double>(control_->rate_limit());
  // The balance may be negative after an overdraft. At 1,000,000 bytes a second, -50,000 becomes
  // 10,000 after 0.06 s, and a long idle time earns no more than 100,000.
  tokens_ = std::min(tokens_ + rate * elapsed, rate * kBucketSeconds);
}

long RateGate::buffer_bytes(long usual) const {
  if (!control_) return usual;
  const std::uint64_t rate = control_->rate_limit();
  if (rate == 0) return std::min(usual, kPausableBuffer);
  // A rate of 400,000 gives 20,000 bytes, and 40,000 gives 2,000, raised to 4,096. `usual` must be
  // at least kSmallestBuffer, because std::clamp needs ordered bounds.
  return std::clamp(static_cast<long>(std::min<std::uint64_t>(rate / 20, usual)), kSmallestBuffer,
                    std::min(usual, kPausableBuffer));
}

}  // namespace mirrowpine_manifest::tool::transfer
