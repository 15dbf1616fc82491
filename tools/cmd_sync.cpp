// sync ORIGIN DEST: makes DEST a complete, verified mirror of the
// distribution at ORIGIN, fetching only what the mirror DEST already holds
// does not have.  The plan is the one diff prints: the manifest, the
// catalogs, and every object of the new distribution that the old mirror
// lacks, fetched in batches as the plan names them (object_batches.hpp).
// Everything is staged and checked before the manifest, last, turns DEST
// into the new mirror.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include "trust/signature.hpp"
#include <string>
#include <system_error>
#include <vector>

#include "commands.hpp"
#include "output.hpp"
#include "model/distribution.hpp"
#include "model/history.hpp"
#include "sync/held_objects.hpp"
#include "json_line.hpp"
#include "sync/mirror_store.hpp"
#include "sync/object_batches.hpp"
#include "fetch_settings.hpp"
#include "places/origin.hpp"
#include "run_settings.hpp"
#include "sync_dry_run.hpp"
#include "sync/incoming.hpp"
#include "trust_note.hpp"
#include "trust/sync_state.hpp"
#include "publish/temporaries.hpp"
#include "sync/transfer_plan.hpp"
#include "s3/s3_location.hpp"
#include "trust/trust.hpp"
#include "base/wording.hpp"

namespace mirrowpine_manifest::tool {

namespace {

namespace fs = std::filesystem;

// Documents read from the origin; every one but the manifest is staged in
// DEST as its pieces pass on to the reader, which checks a catalog (its
// framing, and its pins) as they pass and before the mirror is committed; a
// failed check ends the sync.  A catalog that a trusted signature pins and
// that DEST already holds with the pinned size and digest is read from DEST
// instead: it is the very catalog the origin would send.
class StagingSource final : public DocumentSource {
 public:
  StagingSource(const DocumentSource& origin, MirrorStaging& staging, const Folder& dest)
      : origin_(origin), staging_(staging), dest_(dest) {}

  void pin_catalogs(std::vector<DocumentFacts> pins) { pins_ = std::move(pins); }

  // Gathered from read_document_pieces, so that it is staged alike.
  Result<std::vector<std::uint8_t>> read_document(std::string_view url) const override {
    std::vector<std::uint8_t> bytes;
    const DocumentPieces whole{[&](std::uint64_t) -> Result<void> {
                                 bytes.clear();
                                 return {};
                               },
                               [&](std::span<const std::uint8_t> piece) -> Result<void> {
                                 bytes.insert(bytes.end(), piece.begin(), piece.end());
                                 return {};
                               }};
    if (auto read = read_document_pieces(url, whole); !read) return std::unexpected(read.error());
    return bytes;
  }

  // Each piece is written to the staged file as it passes; a document that
  // starts over (`begin` again) empties the file first.
  Result<void> read_document_pieces(std::string_view url,
                                    const DocumentPieces& into) const override {
    if (holds_pinned(url)) {
      ++catalogs_reused_;
      return dest_.read_document_pieces(url, into);
    }
    std::optional<TempFile> file;
    std::uint64_t length = 0;
    const DocumentPieces staged{
        [&](std::uint64_t size) -> Result<void> {
          length = size;
          if (auto ready = ready_file(url, file); !ready) return ready;
          return into.begin(size);
        },
        [&](std::span<const std::uint8_t> piece) -> Result<void> {
          if (file) {
            if (auto written = file->write(piece); !written) return written;
          }
          return into.piece(piece);
        }};
    if (auto read = origin_.read_document_pieces(url, staged); !read) return read;
    bytes_fetched_ += length;
    return file ? staging_.stage_document(std::move(*file)) : Result<void>{};
  }

  std::string describe(std::string_view url) const override { return origin_.describe(url); }
  std::uint64_t bytes_fetched() const { return bytes_fetched_; }
  std::uint64_t catalogs_reused() const { return catalogs_reused_; }

 private:
  // Whether DEST holds the catalog at `url` as a pin gives it.
  bool holds_pinned(std::string_view url) const {
    const auto pin = std::ranges::find(pins_, url, &DocumentFacts::url);
    if (pin == pins_.end()) return false;
    auto found = dest_.hash_file(url, pin->size);
    return found && found->digest && *found->digest == pin->digest;
  }

  // An empty staged file for the document at `url` (none for the manifest,
  // which is staged last, by the sync itself).
  Result<void> ready_file(std::string_view url, std::optional<TempFile>& file) const {
    if (file) return file->truncate();
    if (url == MANIFEST_NAME) return {};
    auto made = staging_.document_file(url);
    if (!made) return std::unexpected(made.error());
    file.emplace(std::move(*made));
    return {};
  }

  const DocumentSource& origin_;
  MirrorStaging& staging_;
  const Folder& dest_;
  std::vector<DocumentFacts> pins_;
  mutable std::uint64_t bytes_fetched_ = 0;
  mutable std::uint64_t catalogs_reused_ = 0;
};

// Draws "fetching 120/2000 objects, 40.1 of 800.0 MiB, 95.2 MiB/s, 8 s left"; the
// totals are those of the objects planned so far.
class TransferProgress {
 public:
  TransferProgress() : enabled_(!run_settings().quiet() && ::isatty(STDERR_FILENO) == 1) {}
  ~TransferProgress() { clear(); }
  // Takes the line away, if one is drawn.
  void clear() {
    if (drawn_) output::terminal_control("\r\033[K");
    drawn_ = false;
  }
  void operator()(const transfer::FetchProgress& progress) {
    if (!enabled_) return;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(progress.bytes_done) / seconds : 0;
    const double left = rate > 0 ? static_cast<double>(progress.bytes_total - progress.bytes_done) / rate : 0;
    output::terminal_control(fmt::format(
        "\r\033[Kfetching {}/{} objects, {:.1f} of {:.1f} MiB, {:.1f} MiB/s, {:.0f} s left",
        progress.transfers_done, progress.transfers_total,
        static_cast<double>(progress.bytes_done) / MIB,
        static_cast<double>(progress.bytes_total) / MIB, rate / MIB, left));
    drawn_ = true;
  }

 private:
  static constexpr double MIB = 1024.0 * 1024.0;
  bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

struct SyncSummary {
  std::uint64_t files = 0;
  std::uint64_t objects_fetched = 0;
  std::uint64_t objects_reused = 0;
  std::uint64_t objects_repaired = 0;
  std::uint64_t files_pruned = 0;
  std::uint64_t catalogs_reused = 0;
  std::uint64_t document_bytes = 0;
  transfer::FetchReport fetch;
  double seconds = 0;
};

void print_summary(const SyncOptions& options, const SyncSummary& summary) {
  const ByteCount total = ByteCount{summary.document_bytes} + summary.fetch.bytes_fetched;
  if (options.json) {
    output::json_line(JsonLine()
                         .text("type", "summary")
                         .number("files", summary.files)
                         .number("objects_fetched", summary.objects_fetched)
                         .number("objects_reused", summary.objects_reused)
                         .number("objects_repaired", summary.objects_repaired)
                         .number("catalogs_reused", summary.catalogs_reused)
                         .number("files_pruned", summary.files_pruned)
                         .number("document_bytes", summary.document_bytes)
                         .number("object_bytes", summary.fetch.bytes_fetched)
                         .number("bytes", total)
                         .number("retries", std::uint64_t{summary.fetch.retries})
                         .decimal("seconds", summary.seconds)
                         .str());
  } else if (!run_settings().quiet()) {
    const std::string repaired =
        summary.objects_repaired == 0
            ? std::string()
            : fmt::format(" (of them {} DEST held damaged or missing)",
                          counted(summary.objects_repaired, "object"));
    output::print(
        "synced {} to {}: fetched {}{} ({}) and the documents ({}), reused {}; {}, {:.1f} s",
        counted(summary.files, "file"), options.dest, counted(summary.objects_fetched, "object"),
        repaired, counted(summary.fetch.bytes_fetched, "byte"),
        counted(summary.document_bytes, "byte"), counted(summary.objects_reused, "object"),
        counted(summary.fetch.retries, "retry", "retries"), summary.seconds);
    if (summary.files_pruned > 0)
      output::print("pruned {} that no kept manifest uses", counted(summary.files_pruned, "file"));
  }
}

// Removes DEST's signature document, if any, durably.
Result<void> remove_signature(const Folder& dest) {
  auto removed = dest.remove_file_if_present(SIGNATURE_NAME);
  if (!removed) return std::unexpected(removed.error());
  return *removed ? dest.sync_dir("") : Result<void>();
}

// Whether DEST holds an object its manifest names: a regular file of the
// declared size, and with `verify_held` of the declared digest as well.
// The size is what a sync can afford to look at for every object; the
// digest of everything is verify's job, or --verify-held's.
std::function<bool(const ObjectRef&)> held_check(const Folder& dest, bool verify_held) {
  if (verify_held) {
    return [&dest](const ObjectRef& object) {
      auto found = dest.hash_file(object.url, object.size);
      return found && found->digest && digest_matches(object, *found->digest);
    };
  }
  return [&dest](const ObjectRef& object) {
    auto found = dest.find_regular(object.url);
    return found && *found && (*found)->size == object.size;
  };
}

// DEST's lock.  When another sync or publish holds it: with `wait`, says
// whom it waits for (unless --quiet) and waits; else fails naming them.
Result<Lock> lock_dest(const Folder& dest, bool wait) {
  auto lock = dest.lock(LOCK_FILE, false);
  if (lock || lock.error().exit_code != EXIT_BUSY) return lock;
  if (!wait) {
    lock.error().message += "; --wait waits for it";
    return lock;
  }
  if (!run_settings().quiet()) output::print_error("{}; waiting for it", lock.error().message);
  return dest.lock(LOCK_FILE, true);
}

// How many earlier manifests the mirror keeps: none means all of them.
Result<std::optional<std::size_t>> parse_keep(const std::string& text) {
  if (text == "all") return std::optional<std::size_t>();
  std::size_t keep = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), keep);
  if (error != std::errc() || end != text.data() + text.size() || text.empty())
    return fail(EXIT_USAGE, fmt::format("--keep {}: give a number of manifests, or all", text));
  return keep;
}

// Removes what neither the new manifest nor the `keep` earlier ones use,
// once the new manifest is in place.  The sync has succeeded by then, so a
// failure here is a warning: the next sync prunes again.
std::uint64_t prune_mirror(const Folder& dest, std::size_t keep) {
  auto pruned = prune_history(dest, keep);
  if (!pruned) {
    output::print_error("mirrowpine-manifest: warning: the mirror was not pruned: {}",
                        pruned.error().message);
    return 0;
  }
  return pruned->files;
}

// Empties the partial and verified folders once the new manifest is in
// place: every object it names is at its URL, so what they hold is of no
// more use.  The sync has succeeded by then, so a failure is a warning: the
// next sync clears them again.
void clear_held_objects(const Folder& dest) {
  if (auto cleared = clear_held(dest); !cleared) {
    output::print_error("mirrowpine-manifest: warning: {}", cleared.error().message);
  }
}

Result<SyncSummary> sync(const SyncOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  auto keep = parse_keep(options.keep);
  if (!keep) return std::unexpected(keep.error());
  auto origin = open_origin(options.origin, fetch_settings(options));
  if (!origin) return std::unexpected(origin.error());
  if (auto named = check_dest_name(options.dest); !named) return std::unexpected(named.error());
  auto dest = Folder::create(options.dest);
  if (!dest) return std::unexpected(dest.error());
  if (auto made = dest->make_folders(STATE_FOLDER); !made) return std::unexpected(made.error());
  auto lock = lock_dest(*dest, options.wait);
  if (!lock) return std::unexpected(lock.error());
  // What a killed sync left would otherwise stay for good.
  auto existing = reclaim_and_list(*dest);
  if (!existing) return std::unexpected(existing.error());
  auto trust = mirror_trust(options.trusted_keys, options.reset_trust_state, &*dest);
  if (!trust) return std::unexpected(trust.error());
  note_recorded_keys(trust->trusted, *dest);
  auto fetched = admit_manifest((*origin)->documents(), *trust, options.allow_rollback);
  if (!fetched) return std::unexpected(fetched.error());
  const FolderSource mirror(*dest);

  MirrorStaging staging(*dest);
  StagingSource documents((*origin)->documents(), staging, *dest);
  if (fetched->accepted) documents.pin_catalogs(catalog_pins(*fetched->accepted));
  auto incoming = incoming_reader(documents, *fetched);
  if (!incoming) return std::unexpected(incoming.error());
  std::optional<DistributionReader> held;
  if (auto current = DistributionReader::open(mirror)) held.emplace(std::move(*current));

  SyncSummary summary;
  std::vector<std::string> warnings;
  TransferProgress progress;
  ObjectBatches objects(**origin, staging, std::ref(progress));
  if (run_settings().verbose()) {
    objects.on_fetch([](const ObjectRef& object) {
      output::print_error("fetching {} ({})", object.url, counted(object.size, "byte"));
    });
  }
  TransferCallbacks callbacks;
  callbacks.on_object = [&](const ObjectRef& object) { return objects.want(object); };
  callbacks.still_held = held_check(*dest, options.verify_held);
  callbacks.on_repair = [&](const ObjectRef& object) {
    ++summary.objects_repaired;
    if (run_settings().verbose())
      output::print_error("repairing {}: DEST does not hold it as its manifest says", object.url);
  };
  auto plan = plan_transfer(held ? &*held : nullptr, *incoming, warnings, callbacks);
  if (!plan) return std::unexpected(plan.error());
  if (auto finished = objects.finish(); !finished) return std::unexpected(finished.error());
  progress.clear();
  for (const std::string& warning : warnings)
    output::print_error("mirrowpine-manifest: warning: {}", warning);
  summary.fetch = objects.report();
  summary.objects_fetched = summary.fetch.transfers;
  summary.objects_reused = objects.reused();

  auto history = history_to_write(*dest, *existing, fetched->bytes);
  if (!history) return std::unexpected(history.error());
  for (const HistoryEntry& entry : *history) {
    if (auto staged = staging.stage_document(entry.url, entry.bytes); !staged)
      return std::unexpected(staged.error());
  }
  if (fetched->signature) {
    if (auto staged = staging.stage_document(SIGNATURE_NAME, *fetched->signature); !staged)
      return std::unexpected(staged.error());
  }
  if (auto staged = staging.stage_document(MANIFEST_NAME, fetched->bytes); !staged)
    return std::unexpected(staged.error());
  // The state moves first: it may then be newer than the manifest in place,
  // never older, so no failure leaves an older manifest acceptable again.
  // A signature the origin no longer has goes too, before the manifest it
  // does not sign arrives.
  const auto before_manifest = [&]() -> Result<void> {
    if (auto updated = update_trust_state(*dest, *fetched, trust->trusted.keys, options.reset_trust_state); !updated)
      return updated;
    return fetched->signature ? Result<void>() : remove_signature(*dest);
  };
  if (auto committed = staging.commit(before_manifest); !committed)
    return std::unexpected(committed.error());
  if (*keep) summary.files_pruned = prune_mirror(*dest, **keep);
  clear_held_objects(*dest);
  summary.files = plan->totals.file_count;
  summary.catalogs_reused = documents.catalogs_reused();
  summary.document_bytes = documents.bytes_fetched() + fetched->bytes.size();
  summary.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return summary;
}

}  // namespace

int run_sync(const SyncOptions& options) {
  if (s3::is_s3_url(options.dest)) return run_sync_store(options);
  if (options.dry_run) return run_sync_dry_run(options);
  auto summary = sync(options);
  if (!summary) return report(summary.error());
  print_summary(options, *summary);
  return EXIT_OK;
}

}  // namespace mirrowpine_manifest::tool
