// prune s3://BUCKET/PREFIX: the store's history beyond the last --keep, and
// what no kept manifest references, under the push's lease
// (sync/store_prune.hpp).  SIGINT and SIGTERM stop it before its next
// step, and the lease is released.
#include "commands.hpp"
#include "fetch_settings.hpp"
#include "output.hpp"
#include "run_settings.hpp"
#include "stop_signals.hpp"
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
  const StopSignals signals;
  settings.fetch.stop = signals.token();
  auto counts = prune_store(options.out, settings);
  if (!counts) {
    if (counts.error().exit_code == EXIT_STOPPED && signals.exit_code() != 0)
      return signals.exit_code();
    return report(counts.error());
  }
  output::print("pruned {}: {} history manifests and {} files removed", options.out,
                counts->manifests, counts->files);
  return EXIT_OK;
}

}  // namespace mirrowpine_manifest::tool
