// prune s3://BUCKET/PREFIX: the store's history beyond the last --keep, and
// what no kept manifest references, under the push's lease
// (sync/store_prune.hpp).
#include "commands.hpp"
#include "fetch_settings.hpp"
#include "output.hpp"
#include "run_settings.hpp"
#include "sync/store_prune.hpp"

namespace mirrowpine_manifest::tool {

int run_prune_store(const PruneOptions& options) {
  StorePruneSettings settings;
  settings.fetch = fetch_settings();
  settings.keep = options.keep;
  settings.wait = options.wait;
  if (!run_settings().quiet()) {
    settings.on_wait = [](std::string_view holder) {
      output::print_error("mirrowpine-manifest: another push holds the store ({}); waiting for it",
                          holder);
    };
  }
  auto counts = prune_store(options.out, settings);
  if (!counts) return report(counts.error());
  output::print("pruned {}: {} history manifests and {} files removed", options.out,
                counts->manifests, counts->files);
  return EXIT_OK;
}

}  // namespace mirrowpine_manifest::tool
