// Fetching many bodies from HTTP origins at once, verified by their sinks.
//
// Each request goes to the first healthy origin of the pool it is given
// (origin_pool.hpp), so one that is down or failing is left for its mirrors.
// Transfers run on a libcurl multi handle: at most `jobs` at once over
// reused connections, HTTP/2 multiplexed where the origin offers it.
// Connection errors, stalls, attempts that run past their deadline or below
// the minimum rate, 5xx and 429 are retried with exponential backoff and
// jitter (429 and 503 honour Retry-After, capped), which grows with a
// transfer's attempts only while its origin fails request after request; a body cut short resumes
// with a Range request when the sink holds part of it, and starts over when
// the origin ignores the range.  A transfer that failed goes back to the
// queue and is tried again after its backoff (at once when another origin
// is healthy) while the others go on; it gives up only once it has had its
// retries and no transfer of the fetch has succeeded for `give_up_after`.
// An answer that no retry mends (a 404, another status, a redirect out of
// the origin) from one origin sends the transfer to the next one; from the
// last, it fails.  A body that comes out wrong (the sink
// refuses it, or it runs past an object's size) is fetched again from byte 0
// with the request asking caches on the way not to answer it.  Redirects are
// followed only to the origin's own scheme, host and port.  A response head
// longer than MAX_HEAD_BYTES, a document past its cap and any other status
// fail at once.  The first definitive failure cancels the other transfers
// and is returned, naming the URL and the cause.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <mirrowpine_manifest/distribution/store_settings.hpp>
#include <vector>

#include <mirrowpine_manifest/distribution/transfer_control.hpp>

#include "transfer/body_sink.hpp"
#include "transfer/origin_pool.hpp"
#include "transfer/origin_url.hpp"
#include "base/tool_error.hpp"

namespace mirrowpine_manifest::tool::transfer {

// The most bytes of response head (status line and header lines, interim
// responses included) one attempt takes.
inline constexpr std::uint64_t MAX_HEAD_BYTES = 64 * 1024;

// Told of each retry before its wait: the failure (naming the URL, with the
// origin's text as it came: escape it before printing) and the wait.
using RetryNotice =
    std::function<void(std::string_view failure, std::chrono::milliseconds wait)>;

struct FetchSettings {
  int jobs = 8;                  // transfers at once, at least 1
  int max_retries = 5;           // further attempts after the first, per transfer
  // A transfer whose retries are spent is tried again while some transfer
  // of the fetch succeeded (a body checked, or bytes kept for resuming)
  // within this long; zero gives up once the retries are spent.
  std::chrono::milliseconds give_up_after{0};
  // How long an origin that failed is skipped while others are healthy.
  OriginHealthTimes origin_health;
  // Further origins holding the same distribution, tried in order after the
  // one a client is opened on (places/origin.hpp); http:// or https:// URLs.
  std::vector<std::string> mirrors;
  std::chrono::milliseconds backoff_base{500};   // delay before the first retry
  std::chrono::milliseconds backoff_cap{30'000};  // longest delay, Retry-After included
  std::chrono::milliseconds stall_timeout{30'000};  // nothing received for this long: retry
  std::chrono::milliseconds connect_timeout{10'000};
  // The longest one attempt may take, connection included; a longer one is
  // retried, resuming what it received.
  std::chrono::milliseconds attempt_timeout{600'000};
  // An attempt whose body arrives slower than `min_rate` bytes a second for
  // `min_rate_window` is retried likewise.
  long min_rate = 1024;
  std::chrono::seconds min_rate_window{30};
  int max_redirects = 5;         // hops per attempt, within the origin
  std::string user_agent = "mirrowpine-manifest";
  std::string ca_file;  // PEM trust anchors for https origins; empty: the system's
  // Header lines ("Name: value") sent with every request.
  std::vector<std::string> extra_headers;
  // A rate limit and pause over the bodies of each fetch; none: neither.
  std::shared_ptr<const distribution::TransferControl> control;
  RetryNotice on_retry;  // called on the fetching thread; may be empty
  // Every request asks caches on the way not to answer from a copy they
  // hold (Cache-Control: no-cache), not only those of a body that came out
  // wrong.
  bool bypass_caches = false;
  // Once a stop is requested, a fetch ends within a poll with EXIT_STOPPED;
  // sinks may hold partial bodies, as on any failure.
  std::stop_token stop;
  // How an s3:// place opened with these settings is reached.
  distribution::StoreSettings store;
};

// One body to fetch.  `relative_url` is joined to the origin (it must pass
// the tool's relative-URL check); a body longer than `max_bytes` is cut off
// as it arrives.  With `size_known`, max_bytes is the body's exact size (an
// object's) and a longer body is a bad copy, fetched again; without, it is
// a cap (a document's) and a longer body fails for good.  The sink must
// outlive the fetch.  With `failure`, a definitive failure of this transfer
// (a status, a body refused on every attempt) is stored there and the fetch
// goes on with the others; a local failure (EXIT_WRITE_FAILED) still ends it.
// A conditional request for a document the client holds a copy of: its
// validators go out as If-None-Match and If-Modified-Since.  A 304 answer
// ends the transfer with `not_modified` set and the sink untouched; a 2xx
// answer replaces the validators with its own (empty when it gives none).
struct Conditional {
  std::string etag;           // of the copy held; empty: none
  std::string last_modified;  // likewise
  bool not_modified = false;  // set by the fetch
};

struct Transfer {
  std::string relative_url;
  std::uint64_t max_bytes = 0;
  BodySink* sink = nullptr;
  bool size_known = true;
  std::optional<ToolError>* failure = nullptr;
  Conditional* conditional = nullptr;  // with validators: a conditional request
};

struct FetchProgress {
  std::uint64_t bytes_done = 0;   // body bytes held by the sinks
  std::uint64_t bytes_total = 0;  // sum of the transfers' max_bytes
  std::size_t transfers_done = 0;
  std::size_t transfers_total = 0;
};

// Called from the fetching thread, at most about ten times a second and once
// at the end.
using ProgressCallback = std::function<void(const FetchProgress&)>;

struct FetchReport {
  std::size_t transfers = 0;         // completed and verified
  std::uint64_t bytes_fetched = 0;   // body bytes received, discarded ones included
  std::size_t retries = 0;           // attempts beyond each transfer's first
  std::size_t resumed = 0;           // attempts that asked for the rest with a Range request
  std::size_t redirects = 0;
};

class Fetcher {
 public:
  explicit Fetcher(FetchSettings settings);

  // Fetches every transfer into its sink from the first `usable` origins of
  // `origins`; each sink is finished (verified), on a thread of the fetch's
  // own, before it counts as done.  On error (one not kept by its
  // transfer's `failure`) the remaining transfers are cancelled; sinks may
  // hold partial bodies.
  Result<FetchReport> fetch_all(OriginPool& origins, std::span<const Transfer> transfers,
                                const ProgressCallback& progress = {},
                                std::size_t usable = MAX_ORIGINS) const;
  // The same from one origin.
  Result<FetchReport> fetch_all(const OriginUrl& origin, std::span<const Transfer> transfers,
                                const ProgressCallback& progress = {}) const;

  // One document held in memory (a manifest), at most `cap` bytes.
  Result<std::vector<std::uint8_t>> fetch_document(OriginPool& origins,
                                                   std::string_view relative_url,
                                                   std::uint64_t cap,
                                                   std::size_t usable = MAX_ORIGINS) const;
  Result<std::vector<std::uint8_t>> fetch_document(const OriginUrl& origin,
                                                   std::string_view relative_url,
                                                   std::uint64_t cap) const;

  const FetchSettings& settings() const { return settings_; }

 private:
  FetchSettings settings_;
};

}  // namespace mirrowpine_manifest::tool::transfer
