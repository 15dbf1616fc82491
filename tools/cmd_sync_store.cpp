// sync ORIGIN s3://BUCKET/PREFIX: pushes the distribution at ORIGIN into
// object storage (sync/store_push.hpp).
#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/wording.hpp"
#include "commands.hpp"
#include "fetch_settings.hpp"
#include "stop_signals.hpp"
#include "json_line.hpp"
#include "output.hpp"
#include "places/origin.hpp"
#include "run_settings.hpp"
#include "sync/store_push.hpp"

namespace mirrowpine_manifest::tool {

namespace {

void print_warnings(const std::vector<std::string>& warnings) {
  for (const std::string& warning : warnings)
    output::print_error("mirrowpine-manifest: warning: {}", warning);
}

void print_push_summary(const SyncOptions& options, const PushSummary& summary, double seconds) {
  if (options.json) {
    output::json_line(JsonLine()
                          .text("type", "summary")
                          .number("files", summary.files)
                          .number("objects_uploaded", summary.objects_uploaded)
                          .number("objects_present", summary.objects_present)
                          .number("objects_reused", summary.objects_reused)
                          .number("object_bytes", summary.object_bytes)
                          .number("catalogs_uploaded", summary.catalogs_uploaded)
                          .number("documents_uploaded", summary.documents_uploaded)
                          .number("document_bytes", summary.document_bytes)
                          .decimal("seconds", seconds)
                          .str());
  } else if (!run_settings().quiet()) {
    output::print(
        "pushed {} to {}: uploaded {} ({}) and {}, reused {}, {} already in the store; {:.1f} s",
        counted(summary.files, "file"), options.dest, counted(summary.objects_uploaded, "object"),
        counted(summary.object_bytes, "byte"), counted(summary.documents_uploaded, "document"),
        counted(summary.objects_reused, "object"), counted(summary.objects_present, "object"),
        seconds);
  }
}

}  // namespace

int run_sync_store(const SyncOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  auto origin = open_origin(options.origin, fetch_settings(options));
  if (!origin) return report(origin.error());
  PushSettings settings;
  settings.fetch = fetch_settings(options);
  settings.trusted_keys = options.trusted_keys;
  settings.allow_rollback = options.allow_rollback;
  settings.manifest_max_age = std::chrono::seconds(options.manifest_max_age);
  settings.lease_time = std::chrono::seconds(options.lease_time);
  settings.wait = options.wait;
  if (!run_settings().quiet()) {
    settings.on_wait = [](std::string_view holder) {
      output::print_error("mirrowpine-manifest: another push holds the store ({}); waiting for it",
                          holder);
    };
  }
  if (run_settings().verbose()) {
    settings.on_upload = [](const ObjectRef& object) {
      output::print_error("uploading {} ({})", object.url, counted(object.size, "byte"));
    };
  }
  const StopSignals signals;
  settings.fetch.stop = signals.token();
  auto summary = push_to_store(**origin, options.dest, settings);
  if (!summary) {
    if (summary.error().exit_code == EXIT_STOPPED && signals.exit_code() != 0)
      return signals.exit_code();
    return report(summary.error());
  }
  print_warnings(summary->warnings);
  print_push_summary(options, *summary,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return EXIT_OK;
}

}  // namespace mirrowpine_manifest::tool
