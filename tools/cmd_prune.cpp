// prune OUT: removes the manifests of the history beyond the last --keep,
// then every object and catalog that neither the current manifest nor a kept
// one references (history.hpp), under OUT's lock.
#include "commands.hpp"
#include "output.hpp"
#include "model/history.hpp"
#include "io/folder.hpp"
#include "model/layout.hpp"
#include "s3/s3_location.hpp"

namespace mirrowpine_manifest::tool {

int run_prune(const PruneOptions& options) {
  if (s3::is_s3_url(options.out)) return run_prune_store(options);
  auto out = Folder::open(options.out);
  if (!out) return report(out.error());
  auto lock = out->lock(LOCK_FILE, options.wait);
  if (!lock) return report(lock.error());
  auto counts = prune_history(*out, options.keep);
  if (!counts) return report(counts.error());
  output::print("pruned {}: {} history manifests, {} files and {} empty folders removed",
                options.out, counts->manifests, counts->files, counts->folders);
  return EXIT_OK;
}

}  // namespace mirrowpine_manifest::tool
