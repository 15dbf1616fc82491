// sync: makes DEST a complete, verified mirror of the distribution at an
// origin, fetching only what the mirror DEST already holds does not have.
// The plan is the one diff prints: the manifest, the catalogs, and every
// object of the new distribution that the old mirror lacks, fetched in
// batches as the plan names them (object_batches.hpp).  Everything is staged
// and checked before the manifest, last, turns DEST into the new mirror.
#include <fmt/format.h>
#include <mirrowpine_manifest/distribution/sync.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/public_error.hpp"
#include "base/no_throw.hpp"
#include "model/distribution.hpp"
#include "model/history.hpp"
#include "places/origin.hpp"
#include "publish/temporaries.hpp"
#include "s3/s3_location.hpp"
#include "sync/held_objects.hpp"
#include "sync/incoming.hpp"
#include "trust/root.hpp"
#include "trust/signature_document.hpp"
#include "sync/mirror_store.hpp"
#include "sync/object_batches.hpp"
#include "sync/observed_settings.hpp"
#include "sync/store_sync.hpp"
#include "sync/transfer_plan.hpp"
#include "trust/sync_state.hpp"
#include "trust/trust.hpp"

namespace mirrowpine_manifest::tool {

namespace {

namespace fs = std::filesystem;
using distribution::Observer;
using distribution::SyncOptions;
using distribution::SyncReport;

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
    const DocumentPieces whole{[&](std::uint64_t length) -> Result<void> {
                                 bytes.clear();
                                 bytes.reserve(length);  // within the document cap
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
        },
        into.end};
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

// Removes DEST's signature document, if any, durably.
Result<void> remove_signature(const Folder& dest) {
  auto removed = dest.remove_file_if_present(SIGNATURE_NAME);
  if (!removed) return std::unexpected(removed.error());
  return *removed ? dest.sync_dir("") : Result<void>();
}

// Whether DEST holds an object its manifest names: a regular file of the
// declared size, and with `verify_held` of the declared digest as well.
// The size is what a sync can afford to look at for every object; the
// digest of everything is verify's job, or verify_held's.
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

// DEST's lock.  When another sync or publish holds it: with `wait`, tells
// the observer whom it waits for and waits until it is free or `stop`; else
// fails naming them.
Result<Lock> lock_dest(const Folder& dest, bool wait, distribution::Observer& observer,
                       std::stop_token stop) {
  return dest.lock(LOCK_FILE, {.wait = wait,
                               .on_wait = [&observer](std::string_view held,
                                                      std::string_view holder) {
                                 observer.waiting(held, holder);
                               },
                               .stop = std::move(stop)});
}

// Removes what neither the new manifest nor the `keep` earlier ones use,
// once the new manifest is in place.  The sync has succeeded by then, so a
// failure here is a warning: the next sync prunes again.
// `incoming`: the reader of the manifest just placed, which the prune reads
// from DEST instead of the origin.
std::uint64_t prune_mirror(const Folder& dest, const FolderSource& mirror,
                           DistributionReader& incoming, std::size_t keep,
                           std::vector<std::string>& warnings) {
  incoming.read_catalogs_from(mirror);
  auto pruned = prune_history(dest, keep, {}, &incoming);
  if (!pruned) {
    warnings.push_back(fmt::format("the mirror was not pruned: {}", pruned.error().message));
    return 0;
  }
  return pruned->files;
}

// The roots the signature document lists that the mirror lacks, so that it
// serves the chain as the origin does.  Roots never change under their URL;
// each is checked by whoever follows the chain from it.
Result<void> stage_roots(MirrorStaging& staging, const Folder& dest, const DocumentSource& origin,
                         std::span<const std::uint8_t> signature) {
  auto listed = sign::parse_root_listing(signature);
  if (!listed) return {};  // the signature went unchecked; it names no root to copy
  for (std::uint64_t version : *listed) {
    const std::string url = sign::root_url(version);
    auto held = dest.holds_entry(url);
    if (held && *held) continue;
    auto bytes = origin.read_capped_document(url, sign::MAX_ROOT_DOCUMENT_BYTES);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto staged = staging.stage_document(url, *bytes); !staged) return staged;
  }
  return {};
}

// Empties the partial and verified folders once the new manifest is in
// place: every object it names is at its URL, so what they hold is of no
// more use.  The sync has succeeded by then, so a failure is a warning: the
// next sync clears them again.
void clear_held_objects(const Folder& dest, std::vector<std::string>& warnings) {
  if (auto cleared = clear_held(dest); !cleared) warnings.push_back(cleared.error().message);
}

Result<SyncReport> run_sync(const SyncOptions& options, Observer& observer,
                            std::stop_token stop) {
  const auto start = std::chrono::steady_clock::now();
  auto settings = sync_settings(options, observer, stop);
  if (!settings) return std::unexpected(settings.error());
  auto origin = open_origin(options.origin, *settings);
  if (!origin) return std::unexpected(origin.error());
  if (auto named = check_dest_name(options.dest); !named)
    return std::unexpected(named.error());
  auto dest = Folder::create(options.dest);
  if (!dest) return std::unexpected(dest.error());
  if (auto made = dest->make_folders(STATE_FOLDER); !made) return std::unexpected(made.error());
  auto lock = lock_dest(*dest, options.wait, observer, stop);
  if (!lock) return std::unexpected(lock.error());
  // What a killed sync left would otherwise stay for good.  Of the other
  // files, only the manifest and the history matter here.
  auto existing = reclaim_and_list(*dest, is_history_or_manifest);
  if (!existing) return std::unexpected(existing.error());
  auto trust = mirror_trust(trust_settings_of(options), options.reset_trust_state, &*dest);
  if (!trust) return std::unexpected(trust.error());
  if (std::string notice = recorded_keys_notice(trust->trusted, *dest); !notice.empty())
    observer.notice(notice);
  open_documents_to_mirrors(**origin, *trust);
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

  SyncReport report;
  if (fetched->accepted) report.warnings = fetched->accepted->warnings;
  ObjectBatches objects(**origin, staging, [&observer](const transfer::FetchProgress& now) {
    observer.transfer({now.bytes_done, now.bytes_total, now.transfers_done, now.transfers_total});
  });
  objects.on_fetch(
      [&observer](const ObjectRef& object) { observer.fetching(object.url, object.size); });
  TransferCallbacks callbacks;
  callbacks.on_object = [&](const ObjectRef& object) -> Result<void> {
    if (stop.stop_requested()) return fail(EXIT_STOPPED, "stopped");
    return objects.want(object);
  };
  callbacks.still_held = held_check(*dest, options.verify_held);
  callbacks.on_repair = [&](const ObjectRef& object) {
    ++report.objects_repaired;
    observer.repairing(object.url);
  };
  auto plan = plan_transfer(held ? &*held : nullptr, *incoming, report.warnings, callbacks);
  if (!plan) return std::unexpected(plan.error());
  if (auto finished = objects.finish(); !finished) return std::unexpected(finished.error());
  if (stop.stop_requested()) return fail(EXIT_STOPPED, "stopped");
  held.reset();  // the previous mirror's reader, of no more use
  const transfer::FetchReport& fetch = objects.report();
  report.objects_fetched = fetch.transfers;
  report.object_bytes = fetch.bytes_fetched;
  report.retries = fetch.retries;
  report.objects_reused = objects.reused();

  const std::vector<std::uint8_t>& manifest = *fetched->bytes;
  auto history = history_to_write(*dest, *existing, manifest);
  if (!history) return std::unexpected(history.error());
  for (const HistoryEntry& entry : *history) {
    const std::vector<std::uint8_t>& bytes = entry.bytes ? *entry.bytes : manifest;
    if (auto staged = staging.stage_document(entry.url, bytes); !staged)
      return std::unexpected(staged.error());
  }
  if (fetched->signature) {
    if (auto staged = stage_roots(staging, *dest, (*origin)->documents(), *fetched->signature);
        !staged)
      return std::unexpected(staged.error());
    // Signing the manifest in place as well as the new one, so that a kill
    // between the two renames leaves a matching pair.
    auto live = mirror.read_document(MANIFEST_NAME);
    const auto signature = signature_to_place(
        mirror, live ? std::optional(std::move(*live)) : std::nullopt, *fetched->signature,
        manifest);
    if (auto staged = staging.stage_document(SIGNATURE_NAME, signature); !staged)
      return std::unexpected(staged.error());
  }
  if (auto staged = staging.stage_document(MANIFEST_NAME, manifest); !staged)
    return std::unexpected(staged.error());
  // The state moves first: it may then be newer than the manifest in place,
  // never older, so no failure leaves an older manifest acceptable again.
  // A signature the origin no longer has goes too, before the manifest it
  // does not sign arrives.
  const auto before_manifest = [&]() -> Result<void> {
    if (auto updated = update_trust_state(*dest, *fetched, options.reset_trust_state);
        !updated)
      return updated;
    return fetched->signature ? Result<void>() : remove_signature(*dest);
  };
  if (auto committed = staging.commit(before_manifest); !committed)
    return std::unexpected(committed.error());
  if (options.keep)
    report.files_pruned = prune_mirror(*dest, mirror, *incoming, *options.keep, report.warnings);
  clear_held_objects(*dest, report.warnings);
  report.files = plan->totals.file_count;
  report.catalogs_reused = documents.catalogs_reused();
  report.document_bytes = documents.bytes_fetched() + manifest.size();
  report.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return report;
}

}  // namespace

}  // namespace mirrowpine_manifest::tool

namespace mirrowpine_manifest::distribution {

Result<SyncReport> sync(const SyncOptions& options, Observer* observer, std::stop_token stop) {
  return tool::guarded([&]() -> Result<SyncReport> {
    Observer silent;
    Observer& told = observer ? *observer : silent;
    auto report = tool::s3::is_s3_url(options.dest)
                      ? tool::sync_into_store(options, told, std::move(stop))
                      : tool::run_sync(options, told, std::move(stop));
    if (!report) {
      // DEST is the subject of a failure to write it or to take its lock; the
      // message names the file or URL of any other.
      const int code = report.error().exit_code;
      const bool dest_side = code == tool::EXIT_WRITE_FAILED || code == tool::EXIT_BUSY;
      return std::unexpected(
          tool::to_public(report.error(), dest_side ? options.dest : std::string()));
    }
    return std::move(*report);
  });
}

}  // namespace mirrowpine_manifest::distribution
