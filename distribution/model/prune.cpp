// prune through the public API: a folder under its lock, then
// prune_history; an s3:// location under the push's lease (store_prune.hpp).
#include <fmt/format.h>
#include <mirrowpine_manifest/distribution/prune.hpp>

#include "base/public_error.hpp"
#include "io/folder.hpp"
#include "model/history.hpp"
#include "model/layout.hpp"
#include "s3/lease.hpp"
#include "sync/store_prune.hpp"

namespace mirrowpine_manifest::distribution {

namespace {

Result<PruneReport> prune_folder(const PruneOptions& options, Observer* observer) {
  const std::string& subject = options.place;
  auto folder = tool::Folder::open(options.place);
  if (!folder) return std::unexpected(tool::to_public(folder.error(), subject));
  auto lock = folder->lock(tool::LOCK_FILE, false);
  if (!lock && lock.error().exit_code == tool::EXIT_BUSY && options.wait) {
    if (observer) observer->notice(fmt::format("{}; waiting for it", lock.error().message));
    lock = folder->lock(tool::LOCK_FILE, true);
  }
  if (!lock) return std::unexpected(tool::to_public(lock.error(), subject));
  auto counts = tool::prune_history(*folder, options.keep);
  if (!counts) return std::unexpected(tool::to_public(counts.error(), subject));
  return PruneReport{counts->manifests, counts->files, counts->folders};
}

Result<PruneReport> prune_store(const PruneOptions& options, Observer* observer) {
  tool::StorePruneSettings settings;
  settings.keep = options.keep;
  settings.wait = options.wait;
  if (observer) {
    settings.fetch.on_retry = [observer](std::string_view failure, std::chrono::milliseconds wait) {
      observer->retry(failure, wait);
    };
    settings.on_wait = [observer](std::string_view holder) {
      observer->notice(tool::s3::lease_wait_notice(holder));
    };
  }
  auto counts = tool::prune_store(options.place, settings);
  if (!counts) return std::unexpected(tool::to_public(counts.error(), options.place));
  return PruneReport{counts->manifests, counts->files, 0};
}

}  // namespace

Result<PruneReport> prune(const PruneOptions& options, Observer* observer) {
  if (tool::s3::is_s3_url(options.place)) return prune_store(options, observer);
  return prune_folder(options, observer);
}

}  // namespace mirrowpine_manifest::distribution
