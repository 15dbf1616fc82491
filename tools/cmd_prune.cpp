// prune OUT: the command line over the library's prune
// (mirrowpine_manifest/distribution/prune.hpp).
#include <mirrowpine_manifest/distribution/prune.hpp>

#include "commands.hpp"
#include "output.hpp"
#include "run_settings.hpp"
#include "s3/s3_location.hpp"

namespace mirrowpine_manifest::tool {

namespace {

// Says whom a --wait waits for, unless --quiet.
class Notices final : public distribution::Observer {
  void notice(std::string_view text) override {
    if (!run_settings().quiet()) output::print_error("mirrowpine-manifest: {}", text);
  }
};

}  // namespace

int run_prune(const PruneOptions& options) {
  if (s3::is_s3_url(options.out)) return run_prune_store(options);
  Notices notices;
  auto pruned = distribution::prune({options.out, options.keep, options.wait}, &notices);
  if (!pruned) return report(pruned.error());
  output::print("pruned {}: {} history manifests, {} files and {} empty folders removed",
                options.out, pruned->manifests, pruned->files, pruned->folders);
  return EXIT_OK;
}

}  // namespace mirrowpine_manifest::tool
