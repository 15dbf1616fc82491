// A rate limit and a pause for the downloads of running operations, which
// the program may change from any thread while they run (a launcher keeps a
// game or a home connection responsive, or lets its user pause).
//
// Give the same control to every operation that should share the rate
// (SyncOptions::control, FileCacheOptions::control).  The rate holds over
// all the transfers of an operation together, as their bodies arrive.  A
// pause holds every transfer where it is, its connection open; resumed, it
// goes on from there, so at most what was in flight (well under 1 MiB) is
// fetched again even when a connection was lost in between.  While paused,
// no retry counts against an operation's give_up_after.
#pragma once

#include <atomic>
#include <cstdint>

namespace mirrowpine_manifest::distribution {

class TransferControl {
 public:
  // Body bytes a second over the transfers using this control; 0 removes
  // the limit.
  void set_rate_limit(std::uint64_t bytes_per_second) { rate_.store(bytes_per_second); }
  std::uint64_t rate_limit() const { return rate_.load(); }

  void pause() { paused_.store(true); }
  void resume() { paused_.store(false); }
  bool paused() const { return paused_.load(); }

 private:
  std::atomic<std::uint64_t> rate_{0};
  std::atomic<bool> paused_{false};
};

}  // namespace mirrowpine_manifest::distribution
