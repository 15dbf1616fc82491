// Holds the bodies of one fetch to the rate limit and the pause of a
// TransferControl: a token bucket refilled at the rate, never more than a
// tenth of a second of it ahead.  A piece of body that finds the bucket
// empty (or the control paused) is held back (libcurl pauses its transfer)
// until the fetch's loop finds room again.
#pragma once

#include <mirrowpine_manifest/distribution/transfer_control.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace mirrowpine_manifest::tool::transfer {

class RateGate {
 public:
  using Clock = std::chrono::steady_clock;

  // No control: every piece passes.
  explicit RateGate(std::shared_ptr<const distribution::TransferControl> control);

  bool active() const { return control_ != nullptr; }
  bool paused() const { return control_ && control_->paused(); }
  // Whether a piece of `bytes` may be taken now; it is counted when so.  A
  // piece may overdraw the bucket: the next ones wait until it is paid back.
  bool admit(std::size_t bytes);
  // Whether a held-back piece would pass now.
  bool open() const;
  // Adds the tokens of the time since the last call.
  void refill(Clock::time_point now);
  // The receive buffer a transfer should use: small enough that a piece is a
  // twentieth of a second of the rate, and that what a pause holds in
  // buffers stays small; `usual` without a control.
  long buffer_bytes(long usual) const;

 private:
  std::shared_ptr<const distribution::TransferControl> control_;
  double tokens_ = 0;
  Clock::time_point last_;
};

}  // namespace mirrowpine_manifest::tool::transfer
