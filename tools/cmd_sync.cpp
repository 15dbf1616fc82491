// sync ORIGIN DEST: the command line over the library's sync and its plan
// (mirrowpine_manifest/distribution/sync.hpp, diff.hpp), into a folder or an
// s3:// store: its options, a progress line on a terminal, the lines
// --verbose asks for, the summary, and SIGINT or SIGTERM turned into a stop
// that leaves DEST as the library promises.
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <limits>
#include <memory>
#include <chrono>
#include <mirrowpine_manifest/distribution/diff.hpp>
#include <mirrowpine_manifest/distribution/place.hpp>
#include <mirrowpine_manifest/distribution/sync.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>

#include "wording.hpp"
#include "commands.hpp"
#include "trust_options.hpp"
#include "json_output.hpp"
#include "retry_lines.hpp"
#include "output.hpp"
#include "plan_report.hpp"
#include "run_settings.hpp"
#include "stop_signals.hpp"

namespace mirrowpine_manifest::tool {

namespace {

namespace md = distribution;

// What the library tells of a sync, shown to a person: on a terminal a line
// "fetching 120/2000 objects, 40.1 of 800.0 MiB, 95.2 MiB/s, 8 s left" (the
// totals are those of the objects planned so far); with --verbose a line per
// object repaired or retried, and with -vv also per object fetched; notices
// unless --quiet.
class SyncDisplay final : public md::Observer {
 public:
  SyncDisplay() : drawing_(!run_settings().quiet() && ::isatty(STDERR_FILENO) == 1) {}
  ~SyncDisplay() override { clear(); }

  // Takes the progress line away, if one is drawn.
  void clear() {
    if (drawn_.exchange(false)) output::terminal_control("\r\033[K");
  }

  void transfer(const md::TransferProgress& progress) override {
    if (!drawing_) return;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(progress.bytes_done) / seconds : 0;
    const double left =
        rate > 0 ? static_cast<double>(progress.bytes_total - progress.bytes_done) / rate : 0;
    output::terminal_control(fmt::format(
        "\r\033[Kfetching {}/{} objects, {:.1f} of {:.1f} MiB, {:.1f} MiB/s, {:.0f} s left",
        progress.objects_done, progress.objects_total,
        static_cast<double>(progress.bytes_done) / MIB,
        static_cast<double>(progress.bytes_total) / MIB, rate / MIB, left));
    drawn_ = true;
  }
  void retry(std::string_view failure, std::chrono::milliseconds wait) override {
    if (!run_settings().verbose()) return;
    clear();
    print_retry(failure, wait);
  }
  void fetching(std::string_view url, std::uint64_t size) override {
    if (run_settings().very_verbose())
      output::print_error("fetching {} ({})", url, counted(size, "byte"));
  }
  void uploading(std::string_view url, std::uint64_t size) override {
    if (run_settings().very_verbose()) output::print_error("uploading {} ({})", url, counted(size, "byte"));
  }
  void repairing(std::string_view url) override {
    if (run_settings().verbose())
      output::print_error("repairing {}: DEST does not hold it as its manifest says", url);
  }
  void notice(std::string_view text) override {
    if (!run_settings().quiet()) output::print_error("mirrowpine-manifest: {}", text);
  }
  void waiting(std::string_view held, std::string_view holder) override {
    if (!run_settings().quiet()) print_waiting(held, holder);
  }

 private:
  static constexpr double MIB = 1024.0 * 1024.0;
  bool drawing_;
  std::atomic<bool> drawn_{false};
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The summary of a push into an s3:// DEST.
void print_push_summary(const SyncOptions& options, const md::SyncReport& report) {
  if (auto form = json_form(options.json, options.json_lines)) {
    JsonOutput(*form, {}).finish(JsonLine()
                                     .number("files", report.files)
                                     .number("objects_uploaded", report.objects_fetched)
                                     .number("objects_present", report.objects_present)
                                     .number("objects_repaired", report.objects_repaired)
                                     .number("objects_reused", report.objects_reused)
                                     .number("object_bytes", report.object_bytes)
                                     .number("catalogs_uploaded", report.catalogs_uploaded)
                                     .number("documents_uploaded", report.documents_uploaded)
                                     .number("document_bytes", report.document_bytes)
                                     .decimal("seconds", report.seconds));
  } else if (!run_settings().quiet()) {
    output::print(
        "pushed {} to {}: uploaded {} ({}) and {}, reused {}, {} already in the store{}; {:.1f} s",
        counted(report.files, "file"), options.dest, counted(report.objects_fetched, "object"),
        counted(report.object_bytes, "byte"), counted(report.documents_uploaded, "document"),
        counted(report.objects_reused, "object"), counted(report.objects_present, "object"),
        report.objects_repaired == 0
            ? std::string()
            : fmt::format(", {} of wrong size replaced", counted(report.objects_repaired, "object")),
        report.seconds);
  }
}

void print_summary(const SyncOptions& options, const md::SyncReport& report) {
  for (const std::string& warning : report.warnings)
    output::print_error("mirrowpine-manifest: warning: {}", warning);
  if (md::place_kind(options.dest) == md::PlaceKind::s3)
    return print_push_summary(options, report);
  const md::ByteCount total = md::ByteCount{report.document_bytes} + report.object_bytes;
  if (auto form = json_form(options.json, options.json_lines)) {
    JsonOutput(*form, {}).finish(JsonLine()
                                     .number("files", report.files)
                                     .number("objects_fetched", report.objects_fetched)
                                     .number("objects_reused", report.objects_reused)
                                     .number("objects_repaired", report.objects_repaired)
                                     .number("catalogs_reused", report.catalogs_reused)
                                     .number("files_pruned", report.files_pruned)
                                     .number("document_bytes", report.document_bytes)
                                     .number("object_bytes", report.object_bytes)
                                     .number("bytes", total)
                                     .number("retries", report.retries)
                                     .decimal("seconds", report.seconds));
  } else if (!run_settings().quiet()) {
    const std::string repaired =
        report.objects_repaired == 0
            ? std::string()
            : fmt::format(" (of them {} DEST held damaged or missing)",
                          counted(report.objects_repaired, "object"));
    output::print(
        "synced {} to {}: fetched {}{} ({}) and the documents ({}), reused {}; {}, {:.1f} s",
        counted(report.files, "file"), options.dest, counted(report.objects_fetched, "object"),
        repaired, counted(report.object_bytes, "byte"), counted(report.document_bytes, "byte"),
        counted(report.objects_reused, "object"), counted(report.retries, "retry", "retries"),
        report.seconds);
    if (report.files_pruned > 0)
      output::print("pruned {} that no kept manifest uses", counted(report.files_pruned, "file"));
  }
}

// How many earlier manifests the mirror keeps: none means all of them.
md::Result<std::optional<std::size_t>> parse_keep(const std::string& text) {
  if (text == "all") return std::optional<std::size_t>();
  std::size_t keep = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), keep);
  if (error != std::errc() || end != text.data() + text.size() || text.empty())
    return std::unexpected(
        usage_error(fmt::format("--keep {}: give a number of manifests, or all", text)));
  return keep;
}

// --limit-rate: bytes a second as curl spells them, a number with an optional
// K, M or G suffix (powers of 1024); 0 is no limit.
md::Result<std::uint64_t> parse_rate(const std::string& text) {
  std::string_view digits = text;
  std::uint64_t unit = 1;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'k': case 'K': unit = 1ULL << 10; break;
      case 'm': case 'M': unit = 1ULL << 20; break;
      case 'g': case 'G': unit = 1ULL << 30; break;
      default: break;
    }
    if (unit != 1) digits.remove_suffix(1);
  }
  std::uint64_t count = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
      count > std::numeric_limits<std::uint64_t>::max() / unit)
    return std::unexpected(usage_error(
        fmt::format("--limit-rate {}: give bytes a second, such as 500K, 2M or 1G", text)));
  return count * unit;
}

md::Result<md::SyncOptions> library_options(const SyncOptions& options) {
  auto keep = parse_keep(options.keep);
  if (!keep) return std::unexpected(keep.error());
  auto rate = options.limit_rate.empty() ? md::Result<std::uint64_t>(0)
                                         : parse_rate(options.limit_rate);
  if (!rate) return std::unexpected(rate.error());
  md::SyncOptions library;
  library.origin = options.origin;
  library.mirrors = options.mirrors;
  library.dest = options.dest;
  if (auto trust = set_trust(library, options); !trust) return std::unexpected(trust.error());
  library.allow_rollback = options.allow_rollback;
  library.reset_trust_state = options.reset_trust_state;
  library.verify_held = options.verify_held;
  library.keep = *keep;
  library.wait = options.wait;
  library.jobs = static_cast<int>(run_settings().jobs);  // 0, not given: the library's default
  library.retries = static_cast<int>(options.retries);
  library.give_up_after = std::chrono::seconds(options.give_up_after);
  if (*rate > 0) {
    library.control = std::make_shared<md::TransferControl>();
    library.control->set_rate_limit(*rate);
  }
  library.timeout = std::chrono::seconds(options.timeout);
  library.manifest_max_age = std::chrono::seconds(options.manifest_max_age);
  library.lease_time = std::chrono::seconds(options.lease_time);
  library.store = options.store;
  return library;
}

// sync --dry-run: what a sync would do, printed as diff prints it.
int print_sync_plan(const md::SyncOptions& library, std::optional<JsonForm> form) {
  PlanPrinter printer(form);
  auto plan = md::plan_sync(library, &printer);
  if (!plan) return report(plan.error());
  printer.summary(*plan);
  return EXIT_OK;
}

}  // namespace

int run_sync(const SyncOptions& options) {
  if (md::place_kind(options.dest) == md::PlaceKind::s3 &&
      (options.reset_trust_state || options.keep != "3")) {
    return report(usage_error("--reset-trust-state and --keep apply to a folder DEST; a store "
                              "keeps no trust state and its history is pruned by prune"));
  }
  auto library = library_options(options);
  if (!library) return report(library.error());
  if (options.dry_run)
    return print_sync_plan(*library, json_form(options.json, options.json_lines));
  const StopSignals signals;
  std::optional<SyncDisplay> display(std::in_place);
  auto synced = md::sync(*library, &*display, signals.token());
  display.reset();
  if (!synced) {
    if (synced.error().kind == md::ErrorKind::stopped && signals.exit_code() != 0) {
      output::print_error("mirrowpine-manifest: stopped: {} holds the release it held before; "
                          "what was fetched and checked is kept, and the next sync resumes "
                          "from it",
                          options.dest);
      return signals.exit_code();
    }
    return report(synced.error(), options.wait);
  }
  print_summary(options, *synced);
  return EXIT_OK;
}

}  // namespace mirrowpine_manifest::tool
