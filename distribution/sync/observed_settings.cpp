// Transfer settings from a public operation's options.
#include "sync/observed_settings.hpp"

#include <algorithm>

#include "s3/s3_location.hpp"
#include "transfer/request_options.hpp"

namespace mirrowpine_manifest::tool {

// Turns a public operation's options into the settings its transfers run with. The base settings
// are built first from plain values, with out-of-range counts clamped and retries routed to the
// observer. A sync then adds its mirrors, control, give-up time and HTTP options on top, and that
// last step is the one that can fail.
int sync_jobs(const distribution::SyncOptions& options) {
  if (options.jobs > 0) return options.jobs;
  return s3::is_s3_url(options.dest) ? distribution::DEFAULT_UPLOAD_JOBS
                                     : distribution::DEFAULT_FETCH_JOBS;
}

transfer::FetchSettings observed_settings(int jobs, int retries, std::chrono::seconds timeout,
                                          const distribution::StoreSettings& store,
                                          distribution::Observer& observer,
                                          std::stop_token stop) {
  transfer::FetchSettings settings;
  settings.store = store;
  // A count of 0 or below still gives one transfer at a time; -3 retries become 0.
  settings.jobs = std::max(jobs, 1);
  settings.max_retries = std::max(retries, 0);
  settings.attempt_timeout = timeout;
  settings.on_retry = [&observer](std::string_view failure, std::chrono::milliseconds wait) {
    observer.retry(failure, wait);
  };
  settings.stop = std::move(stop);
  return settings;
}

Result<transfer::FetchSettings> sync_settings(const distribution::SyncOptions& options,
                                              distribution::Observer& observer,
                                              std::stop_token stop) {
  // The job count is resolved before the clamp, so 0 or a negative value takes the default for
  // DEST's kind, not 1.
  transfer::FetchSettings settings =
      observed_settings(sync_jobs(options), options.retries, options.timeout, options.store,
                        observer, std::move(stop));
  settings.mirrors = options.mirrors;
  settings.control = options.control;
  settings.give_up_after = std::max(options.give_up_after, std::chrono::seconds(0));
  // Refused options return the error alone, so no caller gets half-applied settings.
  if (auto applied = transfer::apply_http_options(options.http, settings); !applied)
    return std::unexpected(applied.error());
  return settings;
}

}  // namespace mirrowpine_manifest::tool
