// sync, verify and diff through the C interface: options read from an
// mwpm_options, the library's report turned into named fields.
#include <mirrowpine_manifest/distribution/diff.hpp>
#include <mirrowpine_manifest/distribution/sync.hpp>
#include <mirrowpine_manifest/distribution/verify.hpp>

#include "callbacks.hpp"

namespace mirrowpine_manifest::c_api::detail {

namespace {

// The setting is a plain count of seconds, so the fallback is turned into a count for the lookup
// and the result back into a duration.
std::chrono::seconds seconds_or(const mwpm_options& options, mwpm_setting setting,
                                std::chrono::seconds fallback) {
  return std::chrono::seconds(setting_or(options, setting, fallback.count()));
}

// Meant for settings whose accepted range fits an int, such as MWPM_JOBS and MWPM_RETRIES with 0
// to 1024; a wider setting would be cut by the cast.
int int_or(const mwpm_options& options, mwpm_setting setting, int fallback) {
  return static_cast<int>(setting_or(options, setting, fallback));
}

// The fallback is passed as 1 or 0 so that it shares the integer lookup. With a default of true,
// an unset flag gives 1 and so true, while a stored 0 gives false.
bool flag_or(const mwpm_options& options, mwpm_setting setting, bool fallback) {
  return setting_or(options, setting, fallback ? 1 : 0) != 0;
}

// Starts from the library's own defaults and replaces only what was set, each field serving as its
// own fallback. Both texts must have passed require_text, as building a string or path from a null
// pointer is undefined.
md::SyncOptions sync_options(const char* origin, const char* dest, const mwpm_options& given) {
  md::SyncOptions options;
  options.origin = origin;
  options.dest = dest;
  // These are paths, not key contents. Files made from key bytes stay on disk during the call
  // because the options hold their folder.
  options.trusted_keys = given.keys;
  options.allow_rollback = flag_or(given, MWPM_ALLOW_ROLLBACK, options.allow_rollback);
  options.reset_trust_state = flag_or(given, MWPM_RESET_TRUST_STATE, options.reset_trust_state);
  options.verify_held = flag_or(given, MWPM_VERIFY_HELD, options.verify_held);
  options.wait = flag_or(given, MWPM_WAIT, options.wait);
  // Reads the default through the optional, so SyncOptions must start with `keep` holding a value;
  // an empty one here would be undefined behaviour.
  const std::int64_t keep = setting_or(given, MWPM_KEEP, static_cast<std::int64_t>(*options.keep));
  // A negative number stands for no value: -1 gives an empty optional, while 0 and 3 give 0 and 3.
  // mwpm_options_set takes nothing below -1 or above INT32_MAX, so the conversion to size_t keeps
  // the number.
  options.keep = keep < 0 ? std::nullopt : std::optional<std::size_t>(keep);
  options.jobs = int_or(given, MWPM_JOBS, options.jobs);
  options.retries = int_or(given, MWPM_RETRIES, options.retries);
  options.timeout = seconds_or(given, MWPM_TIMEOUT_SECONDS, options.timeout);
  options.manifest_max_age =
      seconds_or(given, MWPM_MANIFEST_MAX_AGE_SECONDS, options.manifest_max_age);
  options.lease_time = seconds_or(given, MWPM_LEASE_SECONDS, options.lease_time);
  return options;
}

// The field names are what C callers look up, so renaming one breaks them. The order matters too,
// since fields can also be read by index: "files" is index 0.
mwpm_report* sync_report(const md::SyncReport& from) {
  // The unique_ptr frees a half-built report if adding a field throws; release then passes
  // ownership to the caller, who ends it with mwpm_report_free.
  auto report = std::make_unique<mwpm_report>();
  report->add_count("files", from.files);
  report->add_count("objects_fetched", from.objects_fetched);
  report->add_count("objects_reused", from.objects_reused);
  report->add_count("objects_repaired", from.objects_repaired);
  report->add_count("catalogs_reused", from.catalogs_reused);
  report->add_count("files_pruned", from.files_pruned);
  report->add_count("document_bytes", from.document_bytes);
  report->add_count("object_bytes", from.object_bytes);
  report->add_count("retries", from.retries);
  report->add_count("objects_present", from.objects_present);
  report->add_count("catalogs_uploaded", from.catalogs_uploaded);
  report->add_count("documents_uploaded", from.documents_uploaded);
  report->add_real("seconds", from.seconds);
  // Added even when there are no warnings, so a caller reads a text count of 0 rather than
  // MWPM_NOT_FOUND.
  report->add_texts("warnings", from.warnings);
  return report.release();
}

mwpm_report* verify_report(const md::VerifyReport& from) {
  auto report = std::make_unique<mwpm_report>();
  // Reports have no single-text type, so the manifest is a list of one text, read at index 0.
  report->add_texts("manifest", {from.manifest});
  report->add_count("version", from.version);
  report->add_count("catalogs", from.catalogs);
  report->add_count("files", from.files);
  report->add_count("objects_read", from.objects_read);
  report->add_count("problems", from.problems);
  return report.release();
}

// Built in the same way as sync_report. Two fields do not share their source's name or form:
// "manifest_bytes" is the size of the manifest entry, and "fetch_bytes" is computed by a method
// call.
mwpm_report* diff_report(const md::DiffReport& from) {
  auto report = std::make_unique<mwpm_report>();
  report->add_count("files", from.files);
  report->add_count("added", from.added);
  report->add_count("changed", from.changed);
  report->add_count("removed", from.removed);
  report->add_count("objects_fetched", from.objects_fetched);
  report->add_count("object_bytes", from.object_bytes);
  report->add_count("objects_kept", from.objects_kept);
  report->add_count("kept_bytes", from.kept_bytes);
  report->add_count("catalog_bytes", from.catalog_bytes);
  report->add_count("manifest_bytes", from.manifest.size);
  report->add_count("fetch_bytes", from.fetch_bytes());
  report->add_texts("warnings", from.warnings);
  return report.release();
}

// Hands `result`'s report, made by `to_report`, to `*out`, or its error.
template <class Value, class ToReport>
mwpm_status deliver(const md::Result<Value>& result, ToReport to_report, mwpm_report** out,
                    mwpm_error** error) {
  // On failure `*out` is left alone, so a pointer from an earlier call keeps its old value and
  // must not be freed again.
  if (!result) return fail(error, result.error());
  // The report is built only when the caller wants one; with a NULL `out` the operation still runs
  // and its status comes back.
  if (out != nullptr) *out = to_report(*result);
  return MWPM_OK;
}

}  // namespace

}  // namespace mirrowpine_manifest::c_api::detail

namespace detail = mirrowpine_manifest::c_api::detail;
namespace md = mirrowpine_manifest::distribution;

extern "C" {

// Checks the texts, runs the library's sync and delivers the report, all inside guarded, so
// exceptions come back as a status. The report stored on success belongs to the caller.
mwpm_status mwpm_sync(const char* origin, const char* dest, const mwpm_options* options,
                      mwpm_cancel* cancel, mwpm_report** report, mwpm_error** error) {
  return detail::guarded(error, [&] {
    if (mwpm_status status = detail::require_text(error, origin, "origin")) return status;
    if (mwpm_status status = detail::require_text(error, dest, "dest")) return status;
    const mwpm_options& given = detail::options_or_defaults(options);
    // Holds a reference to `given`, so the options must outlive the sync and stay unchanged while
    // it runs.
    detail::Callbacks<md::Observer> callbacks(given);
    // Blocks until the sync ends. The caller can stop it from another thread through the cancel
    // handle, whose token is taken here.
    auto result = md::sync(detail::sync_options(origin, dest, given), &callbacks,
                           detail::token_of(cancel));
    return detail::deliver(result, detail::sync_report, report, error);
  });
}

// Of the caller's settings, only MWPM_DOCUMENTS_ONLY and MWPM_JOBS are read here, along with the
// keys; others, such as MWPM_RETRIES, may be set but have no effect.
mwpm_status mwpm_verify(const char* place, const mwpm_options* options, mwpm_cancel* cancel,
                        mwpm_report** report, mwpm_error** error) {
  return detail::guarded(error, [&] {
    if (mwpm_status status = detail::require_text(error, place, "place")) return status;
    const mwpm_options& given = detail::options_or_defaults(options);
    md::VerifyOptions verify;
    verify.origin = place;
    verify.trusted_keys = given.keys;
    verify.documents_only = detail::flag_or(given, MWPM_DOCUMENTS_ONLY, verify.documents_only);
    verify.jobs = detail::int_or(given, MWPM_JOBS, verify.jobs);
    // This observer also passes on each finding, with is_note 0 for a problem and 1 for a note.
    detail::VerifyCallbacks callbacks(given);
    auto result = md::verify(verify, &callbacks, detail::token_of(cancel));
    // Problems found do not by themselves turn the status into an error here: when the library
    // returns a report, the status is MWPM_OK and the caller must read the "problems" field.
    return detail::deliver(result, detail::verify_report, report, error);
  });
}

// Works like mwpm_sync but writes to no destination argument, and takes only jobs, retries and
// timeout from the options; the keys added to them are not passed on.
mwpm_status mwpm_diff(const char* from, const char* to, const mwpm_options* options,
                      mwpm_cancel* cancel, mwpm_report** report, mwpm_error** error) {
  return detail::guarded(error, [&] {
    if (mwpm_status status = detail::require_text(error, from, "from")) return status;
    if (mwpm_status status = detail::require_text(error, to, "to")) return status;
    const mwpm_options& given = detail::options_or_defaults(options);
    md::DiffOptions diff;
    diff.from = from;
    diff.to = to;
    diff.jobs = detail::int_or(given, MWPM_JOBS, diff.jobs);
    diff.retries = detail::int_or(given, MWPM_RETRIES, diff.retries);
    diff.timeout = detail::seconds_or(given, MWPM_TIMEOUT_SECONDS, diff.timeout);
    // Same callbacks as for a sync, built on the observer type that diff expects.
    detail::Callbacks<md::DiffObserver> callbacks(given);
    auto result = md::diff(diff, &callbacks, detail::token_of(cancel));
    return detail::deliver(result, detail::diff_report, report, error);
  });
}

}  // extern "C"
