// How a long operation tells the program running it what it is doing, so the
// program can draw its own progress and log what it wants.  Every member has
// an empty default; override what you show.  Calls may come from the
// library's own threads, never two at once for one operation's transfer
// progress, but stage advances may be concurrent: keep overrides short and
// thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace mirrowpine_manifest::distribution {

struct TransferProgress {
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;  // of the transfers planned so far
  std::uint64_t objects_done = 0;
  std::uint64_t objects_total = 0;
};

class Observer {
 public:
  virtual ~Observer() = default;

  // A counted stage of local work begins ("hashing", 12,000 files), advances
  // by one item (from any of its threads), and ends.
  virtual void stage_begin(std::string_view label, std::uint64_t total) {
    static_cast<void>(label), static_cast<void>(total);
  }
  virtual void stage_advance() {}
  virtual void stage_end() {}

  // Bytes and objects fetched so far; about ten times a second at most.
  virtual void transfer(const TransferProgress& progress) { static_cast<void>(progress); }
  // A transfer failed and is tried again after `wait`.
  virtual void retry(std::string_view failure, std::chrono::milliseconds wait) {
    static_cast<void>(failure), static_cast<void>(wait);
  }
  // The relative URL of an object as its fetch is planned.
  virtual void fetching(std::string_view url, std::uint64_t size) {
    static_cast<void>(url), static_cast<void>(size);
  }
  // An object as its upload into object storage begins.
  virtual void uploading(std::string_view url, std::uint64_t size) {
    static_cast<void>(url), static_cast<void>(size);
  }
  // An object the destination should hold is missing or damaged: it is
  // fetched again.
  virtual void repairing(std::string_view url) { static_cast<void>(url); }
  // A remark for a person, such as which keys a mirror's state gives.
  virtual void notice(std::string_view text) { static_cast<void>(text); }
  // The call waits (its `wait` option) for another process to let go of
  // `held`, a folder's lock file or a store's lease, whose holder the lock
  // or lease names as `holder` ("pid 4242"; "host h, pid 4242, since ...,
  // until ..."); told once, before the wait.  A stop ends the wait.
  virtual void waiting(std::string_view held, std::string_view holder) {
    static_cast<void>(held), static_cast<void>(holder);
  }
  // A file a prune removes, before it goes (with a dry run, that it would
  // remove); its path relative to the folder.
  virtual void removing(std::string_view path) { static_cast<void>(path); }
};

}  // namespace mirrowpine_manifest::distribution
