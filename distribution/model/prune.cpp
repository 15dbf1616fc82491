// prune through the public API: a folder under its lock, then
// prune_history; an s3:// location under the push's lease (store_prune.hpp).
#include <fmt/format.h>
#include <mirrowpine_manifest/distribution/prune.hpp>

#include "base/public_error.hpp"
#include "base/no_throw.hpp"
#include "io/folder.hpp"
#include "model/history.hpp"
#include "model/layout.hpp"
#include "s3/lease.hpp"
#include "sync/store_prune.hpp"

namespace mirrowpine_manifest::distribution {

namespace {

Result<PruneReport> prune_folder(const PruneOptions& options, Observer* observer,
                                 std::stop_token stop) {
  const std::string& subject = options.place;
  if (stop.stop_requested()) {
    return std::unexpected(Error{ErrorKind::stopped, subject, subject + ": stopped"});
  }
  auto folder = tool::Folder::open(options.place);
  if (!folder) return std::unexpected(tool::to_public(folder.error(), subject));
  tool::LockWaiting waiting{.wait = options.wait, .stop = stop};
  if (observer) {
    waiting.on_wait = [observer](std::string_view held, std::string_view holder) {
      observer->waiting(held, holder);
    };
  }
  auto lock = folder->lock(tool::LOCK_FILE, waiting);
  if (!lock) return std::unexpected(tool::to_public(lock.error(), subject));
  tool::PruneWatch watch;
  watch.dry_run = options.dry_run;
  if (observer) watch.removing = [observer](const std::string& path) { observer->removing(path); };
  auto counts = tool::prune_history(*folder, options.keep, watch);
  if (!counts) return std::unexpected(tool::to_public(counts.error(), subject));
  return PruneReport{counts->manifests, counts->files, counts->folders};
}

Result<PruneReport> prune_store(const PruneOptions& options, Observer* observer,
                                std::stop_token stop) {
  tool::StorePruneSettings settings;
  settings.dry_run = options.dry_run;
  settings.fetch.stop = std::move(stop);
  settings.fetch.store = options.store;
  settings.keep = options.keep;
  settings.wait = options.wait;
  if (observer) {
    settings.fetch.on_retry = [observer](std::string_view failure, std::chrono::milliseconds wait) {
      observer->retry(failure, wait);
    };
    settings.on_wait = [observer](std::string_view held, std::string_view holder) {
      observer->waiting(held, holder);
    };
    settings.removing = [observer](const std::string& path) { observer->removing(path); };
  }
  auto counts = tool::prune_store(options.place, settings);
  if (!counts) return std::unexpected(tool::to_public(counts.error(), options.place));
  return PruneReport{counts->manifests, counts->files, 0};
}

}  // namespace

Result<PruneReport> prune(const PruneOptions& options, Observer* observer,
                          std::stop_token stop) {
  return tool::guarded([&]() -> Result<PruneReport> {
    if (tool::s3::is_s3_url(options.place)) return prune_store(options, observer, std::move(stop));
    return prune_folder(options, observer, std::move(stop));
  });
}

}  // namespace mirrowpine_manifest::distribution
