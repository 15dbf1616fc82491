// A sync whose DEST is an s3:// location, as a push.
#include "sync/store_sync.hpp"

#include <fmt/format.h>

#include <chrono>

#include "places/origin.hpp"
#include "s3/lease.hpp"
#include "sync/observed_settings.hpp"
#include "sync/store_push.hpp"

namespace mirrowpine_manifest::tool {

namespace {

namespace md = distribution;

// Gathers what the push needs from the public options; fails only when sync_settings does, with
// its error passed on unchanged.
Result<PushSettings> push_settings(const md::SyncOptions& options, md::Observer& observer,
                                   std::stop_token stop) {
  PushSettings settings;
  // The stop token is handed over here and set nowhere else, so a stop can reach the push only
  // through settings.fetch.
  auto fetch = sync_settings(options, observer, std::move(stop));
  if (!fetch) return std::unexpected(fetch.error());
  settings.fetch = std::move(*fetch);
  settings.trust = trust_settings_of(options);
  settings.allow_rollback = options.allow_rollback;
  settings.manifest_max_age = options.manifest_max_age;
  settings.lease_time = options.lease_time;
  settings.wait = options.wait;
  settings.verify_held = options.verify_held;
  // Both callbacks hold the observer by reference, so the returned settings must not outlive it.
  settings.on_wait = [&observer](std::string_view held, std::string_view holder) {
    observer.waiting(held, holder);
  };
  settings.on_upload = [&observer](const ObjectRef& object) {
    observer.uploading(object.url, object.size);
  };
  return settings;
}

}  // namespace

Result<md::SyncReport> sync_into_store(const md::SyncOptions& options, md::Observer& observer,
                                       std::stop_token stop) {
  // Refused before the origin is opened or DEST is touched, so this failure leaves nothing behind.
  if (options.reset_trust_state) {
    return fail(EXIT_USAGE, fmt::format("{}: a store keeps no trust state; resetting it applies "
                                        "to a folder DEST",
                                        options.dest));
  }
  // Taken before the settings and the origin, so report.seconds covers opening the origin as well
  // as the push; a steady clock keeps it from going negative when the system time is set back.
  const auto start = std::chrono::steady_clock::now();
  const auto settings = push_settings(options, observer, std::move(stop));
  if (!settings) return std::unexpected(settings.error());
  auto origin = open_origin(options.origin, settings->fetch);
  if (!origin) return std::unexpected(origin.error());
  auto pushed = push_to_store(**origin, options.dest, *settings);
  if (!pushed) return std::unexpected(pushed.error());
  // Fields not assigned below, such as retries, catalogs_reused and files_pruned, keep the
  // defaults of SyncReport.
  md::SyncReport report;
  report.files = pushed->files;
  // For a store, fetched means uploaded: an object counted here was sent to DEST.
  report.objects_fetched = pushed->objects_uploaded;
  report.objects_reused = pushed->objects_reused;
  report.objects_present = pushed->objects_present;
  report.objects_repaired = pushed->objects_repaired;
  report.object_bytes = pushed->object_bytes;
  report.catalogs_uploaded = pushed->catalogs_uploaded;
  report.documents_uploaded = pushed->documents_uploaded;
  report.document_bytes = pushed->document_bytes;
  report.warnings = std::move(pushed->warnings);
  report.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return report;
}

}  // namespace mirrowpine_manifest::tool
