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
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <signature.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "commands.hpp"
#include "core/output.hpp"
#include "distribution.hpp"
#include "json_line.hpp"
#include "mirror_store.hpp"
#include "object_batches.hpp"
#include "origin.hpp"
#include "run_settings.hpp"
#include "sync_state.hpp"
#include "temporaries.hpp"
#include "transfer_plan.hpp"
#include "trust.hpp"
#include "wording.hpp"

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

// The new manifest and, when keys are trusted, the signature that admits it.
struct FetchedManifest {
  std::vector<std::uint8_t> bytes;
  std::optional<std::vector<std::uint8_t>> signature;
  std::optional<sign::AcceptedSignature> accepted;
};

// Fetches the manifest and, with trusted keys, checks its signature.  A
// pair that does not match (a publish landed between the two fetches) is
// fetched once more before it is refused.
Result<FetchedManifest> fetch_manifest(const DocumentSource& origin,
                                       std::span<const sign::PublicKey> trusted) {
  for (int attempt = 0;; ++attempt) {
    FetchedManifest fetched;
    auto bytes = origin.read_document(MANIFEST_NAME);
    if (!bytes) return std::unexpected(bytes.error());
    fetched.bytes = std::move(*bytes);
    if (trusted.empty()) return fetched;
    auto manifest = decode_manifest_text(as_text(fetched.bytes));
    if (!manifest) {
      return fail(EXIT_BAD_INPUT,
                  fmt::format("{}: {}", origin.describe(MANIFEST_NAME), manifest.error()));
    }
    auto signature = read_signature(origin);
    auto accepted = check_trust(signature, fetched.bytes, *manifest, trusted);
    if (signature) fetched.signature = std::move(*signature);
    if (accepted) {
      fetched.accepted = std::move(*accepted);
      return fetched;
    }
    if (accepted.error().kind != sign::RefusalKind::manifest_changed || attempt == 1)
      return std::unexpected(refusal_error(origin, accepted.error()));
  }
}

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
                         .number("catalogs_reused", summary.catalogs_reused)
                         .number("document_bytes", summary.document_bytes)
                         .number("object_bytes", summary.fetch.bytes_fetched)
                         .number("bytes", total)
                         .number("retries", std::uint64_t{summary.fetch.retries})
                         .decimal("seconds", summary.seconds)
                         .str());
  } else if (!run_settings().quiet()) {
    output::print("synced {} to {}: fetched {} ({}) and the documents ({}), reused {}; {}, {:.1f} s",
        counted(summary.files, "file"), options.dest,
        counted(summary.objects_fetched, "object"), counted(summary.fetch.bytes_fetched, "byte"),
        counted(summary.document_bytes, "byte"), counted(summary.objects_reused, "object"),
        counted(summary.fetch.retries, "retry", "retries"), summary.seconds);
  }
}

// The mirror's trust state, unless the user resets it on purpose.
Result<std::optional<TrustState>> trust_state(const SyncOptions& options, const Folder& dest) {
  if (options.reset_trust_state) return std::optional<TrustState>();
  return read_trust_state(dest);
}

// Says, unless quiet, that the keys come from the mirror's state.
void note_recorded_keys(const TrustedKeys& trusted, const Folder& dest) {
  if (!trusted.recorded || run_settings().quiet()) return;
  std::string ids;
  for (const sign::PublicKey& key : trusted.keys) ids += (ids.empty() ? "" : ", ") + key.key_id();
  output::print_error("mirrowpine-manifest: trusting {} that {} records: {}",
                      counted(trusted.keys.size(), "key"), dest.describe(SYNC_STATE_FILE), ids);
}

// What the state becomes as the new manifest is placed, before it is: the
// new manifest under the keys that admitted it, or no state when the user
// reset it and trusts no key.
Result<void> update_trust_state(const SyncOptions& options, const Folder& dest,
                                const FetchedManifest& fetched,
                                std::span<const sign::PublicKey> trusted) {
  if (!fetched.accepted) {
    if (options.reset_trust_state) return remove_trust_state(dest);
    return {};
  }
  TrustState state;
  state.accepted = {fetched.accepted->generated_at, fetched.accepted->manifest_sha256};
  for (const sign::PublicKey& key : trusted) {
    auto copy = sign::PublicKey::from_raw(key.raw());
    if (!copy) return fail(EXIT_WRITE_FAILED, copy.error());
    state.keys.push_back(std::move(*copy));
  }
  return write_trust_state(dest, state);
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

Result<SyncSummary> sync(const SyncOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  auto origin = open_origin(options.origin, fetch_settings(options));
  if (!origin) return std::unexpected(origin.error());
  if (options.dest.empty()) return fail(EXIT_USAGE, "DEST is empty: give the mirror's folder");
  auto dest = Folder::create(options.dest);
  if (!dest) return std::unexpected(dest.error());
  if (auto made = dest->make_folders(STATE_FOLDER); !made) return std::unexpected(made.error());
  auto lock = lock_dest(*dest, options.wait);
  if (!lock) return std::unexpected(lock.error());
  // What a killed sync left would otherwise stay for good.
  if (auto reclaimed = reclaim_and_list(*dest); !reclaimed)
    return std::unexpected(reclaimed.error());
  auto state = trust_state(options, *dest);
  if (!state) return std::unexpected(state.error());
  auto trusted = keys_to_trust(options.trusted_keys, *state, *dest);
  if (!trusted) return std::unexpected(trusted.error());
  note_recorded_keys(*trusted, *dest);

  auto fetched = fetch_manifest((*origin)->documents(), trusted->keys);
  if (!fetched) return std::unexpected(fetched.error());
  const FolderSource mirror(*dest);
  if (fetched->accepted && !options.allow_rollback && *state) {
    const sign::ManifestVersion candidate{fetched->accepted->generated_at,
                                          fetched->accepted->manifest_sha256};
    if (auto fresh = sign::check_rollback((*state)->accepted, candidate); !fresh)
      return std::unexpected(refusal_error((*origin)->documents(), fresh.error()));
  }

  MirrorStaging staging(*dest);
  StagingSource documents((*origin)->documents(), staging, *dest);
  auto incoming = DistributionReader::from_bytes(documents, fetched->bytes);
  if (!incoming) return std::unexpected(incoming.error());
  if (fetched->accepted) {
    documents.pin_catalogs(catalog_pins(*fetched->accepted));
    incoming->pin_catalogs(catalog_pins(*fetched->accepted));
  }
  std::optional<DistributionReader> held;
  if (auto current = DistributionReader::open(mirror)) held.emplace(std::move(*current));

  SyncSummary summary;
  std::vector<std::string> warnings;
  TransferProgress progress;
  ObjectBatches objects(**origin, staging, std::ref(progress));
  TransferCallbacks callbacks;
  callbacks.on_object = [&](const ObjectRef& object) { return objects.want(object); };
  auto plan = plan_transfer(held ? &*held : nullptr, *incoming, warnings, callbacks);
  if (!plan) return std::unexpected(plan.error());
  if (auto finished = objects.finish(); !finished) return std::unexpected(finished.error());
  progress.clear();
  for (const std::string& warning : warnings)
    output::print_error("mirrowpine-manifest: warning: {}", warning);
  summary.fetch = objects.report();
  summary.objects_fetched = summary.fetch.transfers;
  summary.objects_reused = objects.reused();

  if (fetched->signature) {
    if (auto staged = staging.stage_document(SIGNATURE_NAME, *fetched->signature); !staged)
      return std::unexpected(staged.error());
  }
  if (auto staged = staging.stage_document(MANIFEST_NAME, fetched->bytes); !staged)
    return std::unexpected(staged.error());
  // The state moves first: it may then be newer than the manifest in place,
  // never older, so no failure leaves an older manifest acceptable again.
  const auto state_first = [&] {
    return update_trust_state(options, *dest, *fetched, trusted->keys);
  };
  if (auto committed = staging.commit(state_first); !committed)
    return std::unexpected(committed.error());
  summary.files = plan->totals.file_count;
  summary.catalogs_reused = documents.catalogs_reused();
  summary.document_bytes = documents.bytes_fetched() + fetched->bytes.size();
  summary.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return summary;
}

}  // namespace

int run_sync(const SyncOptions& options) {
  auto summary = sync(options);
  if (!summary) return report(summary.error());
  print_summary(options, *summary);
  return EXIT_OK;
}

}  // namespace mirrowpine_manifest::tool
