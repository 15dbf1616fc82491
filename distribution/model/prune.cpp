// prune through the public API: the folder's lock, then prune_history.
#include <fmt/format.h>
#include <mirrowpine_manifest/distribution/prune.hpp>

#include "base/public_error.hpp"
#include "io/folder.hpp"
#include "model/history.hpp"
#include "model/layout.hpp"

namespace mirrowpine_manifest::distribution {

Result<PruneReport> prune(const PruneOptions& options, Observer* observer) {
  const std::string subject = options.folder.string();
  auto folder = tool::Folder::open(options.folder);
  if (!folder) return std::unexpected(tool::to_public(folder.error(), subject));
  auto lock = folder->lock(tool::LOCK_FILE, false);
  if (!lock && lock.error().exit_code == tool::EXIT_BUSY && options.wait) {
    if (observer) observer->notice(fmt::format("{}; waiting for it", lock.error().message));
    lock = folder->lock(tool::LOCK_FILE, true);
  }
  if (!lock) return std::unexpected(tool::to_public(lock.error(), subject));
  tool::PruneWatch watch;
  watch.dry_run = options.dry_run;
  if (observer) watch.removing = [observer](const std::string& path) { observer->removing(path); };
  auto counts = tool::prune_history(*folder, options.keep, watch);
  if (!counts) return std::unexpected(tool::to_public(counts.error(), subject));
  return PruneReport{counts->manifests, counts->files, counts->folders};
}

}  // namespace mirrowpine_manifest::distribution
