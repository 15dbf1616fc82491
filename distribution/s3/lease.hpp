// One writer per prefix of a bucket: a lease object PREFIX/.mirrowpine/lease,
// made with a conditional create, that names its holder (host, pid, since
// when) and says until when it holds.  A writer that finds a live lease
// fails naming its holder, or waits; a lease past its expiry (its holder
// died) is taken over: removed, then created again conditionally.  A lease
// whose times are absurd (has_plausible_times) never expires: it is held
// by someone else until it is removed.  While it is held, a thread of the
// lease's own renews it every third of its lifetime; it is removed when
// released.
//
// A store offers no conditional delete, so two writers taking over the same
// expired lease at the same instant could both believe they hold it; each
// renewal, and check(), looks at the lease again and notices a holder other
// than itself, so the loser stops before it places a manifest.  A renewal
// is written only over the ETag of this writer's last write of the lease
// (If-Match), so one that lands late never takes a lease back.  A HEAD
// that gives that ETag answers without a read that the lease is still
// this writer's; any other ETag reads the lease back.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/tool_error.hpp"
#include "base/wait_notice.hpp"
#include "s3/client.hpp"
#include "s3/s3_location.hpp"

namespace mirrowpine_manifest::tool::s3 {

inline constexpr std::string_view LEASE_NAME = ".mirrowpine/lease";
// The most bytes of a lease object read back.
inline constexpr std::uint64_t MAX_LEASE_BYTES = 4096;

struct LeaseSettings {
  std::chrono::seconds lifetime{300};
  bool wait = false;  // wait for a live lease to go instead of failing
  // Told, once, the lease object's URL and its holder when a writer waits.
  WaitNotice on_wait{};
  // A writer waiting for another's lease gives up with EXIT_STOPPED once a
  // stop is requested.
  std::stop_token stop{};
};

// What a lease object says.
struct LeaseHolder {
  std::string host;
  long pid = 0;
  std::string token;  // unique to one acquisition
  std::int64_t since = 0;    // seconds since the epoch
  std::int64_t expires = 0;  // seconds since the epoch

  std::string describe() const;  // "host H, pid P, since T, until T"
};

// The longest lease a writer takes, and how far ahead of now a lease may
// say it expires: that, and an hour for clocks that disagree.
inline constexpr std::int64_t MAX_LEASE_SECONDS = 86'400;
inline constexpr std::int64_t MAX_LEASE_SECONDS_AHEAD = MAX_LEASE_SECONDS + 3'600;
// Whether `holder`'s times can be a writer's: since the epoch, an expiry
// not before its start and at most MAX_LEASE_SECONDS_AHEAD after `now`.
bool has_plausible_times(const LeaseHolder& holder, std::int64_t now);

// The lease object's text, and a lease read back (none when it is not one).
std::string lease_text(const LeaseHolder& holder);
std::optional<LeaseHolder> parse_lease(std::string_view text);

class Lease {
 public:
  // Takes the lease of `location`'s prefix.  A live lease of another
  // holder fails with EXIT_BUSY naming it (unless settings.wait); a store's
  // refusal fails with exit 3.
  static tool::Result<std::unique_ptr<Lease>> acquire(const StoreConfig& config,
                                                      const ClientSettings& client_settings,
                                                      const Location& location,
                                                      LeaseSettings settings);
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  // Stops renewing and releases the lease if still held.
  ~Lease();

  // Fails when the lease is no longer this writer's (taken over, renewal
  // failed past its expiry).
  tool::Result<void> check();
  // As check(), without a request: fails when the lease was found lost or
  // its expiry has passed since its last renewal.
  tool::Result<void> check_unexpired();
  // Stops renewing and removes the lease if it is still this writer's.
  // Safe from any thread, any number of times.
  tool::Result<void> release();

 private:
  Lease(const StoreConfig& config, const ClientSettings& client_settings, Location location,
        LeaseSettings settings);
  tool::Result<void> take();
  void renew_loop();
  void renew_until_stopped();
  // The lease as the store holds it now; none when there is none.
  tool::Result<std::optional<LeaseHolder>> read_current();
  // Whether the lease the store holds now is this writer's; else, what
  // holds it instead (none when nothing does).  Under mutex_.
  tool::Result<bool> owned(std::optional<LeaseHolder>& other);
  // Under mutex_.
  tool::Result<void> check_locked();
  tool::Result<void> unexpired_locked();

  Location location_;
  std::string key_;
  LeaseSettings settings_;
  LeaseHolder self_;
  std::string self_etag_;  // the ETag the store gave this writer's last write of the lease
  std::mutex mutex_;  // the client, and the fields below
  Client client_;
  bool held_ = false;
  std::string lost_;  // why the lease is no longer held, once it is not
  std::condition_variable wake_;
  bool stopping_ = false;
  std::mutex join_mutex_;  // one thread joins the renewer
  std::thread renewer_;
};

}  // namespace mirrowpine_manifest::tool::s3
