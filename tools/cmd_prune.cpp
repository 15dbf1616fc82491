// prune OUT: the command line over the library's prune
// (mirrowpine_manifest/distribution/prune.hpp), of a folder or an s3://
// store.
#include <mirrowpine_manifest/distribution/prune.hpp>

#include "commands.hpp"
#include "fetch_settings.hpp"
#include "output.hpp"
#include "run_settings.hpp"
#include "s3/s3_location.hpp"

namespace mirrowpine_manifest::tool {

namespace {

// Says whom a --wait waits for, unless --quiet; retries with --verbose.
class Notices final : public distribution::Observer {
  void notice(std::string_view text) override {
    if (!run_settings().quiet()) output::print_error("mirrowpine-manifest: {}", text);
  }
  void retry(std::string_view failure, std::chrono::milliseconds wait) override {
    if (run_settings().verbose()) print_retry(failure, wait);
  }
};

}  // namespace

int run_prune(const PruneOptions& options) {
  Notices notices;
  auto pruned = distribution::prune({options.out, options.keep, options.wait}, &notices);
  if (!pruned) return report(pruned.error(), options.wait);
  if (s3::is_s3_url(options.out)) {
    output::print("pruned {}: {} history manifests and {} files removed", options.out,
                  pruned->manifests, pruned->files);
  } else {
    output::print("pruned {}: {} history manifests, {} files and {} empty folders removed",
                  options.out, pruned->manifests, pruned->files, pruned->folders);
  }
  return EXIT_OK;
}

}  // namespace mirrowpine_manifest::tool
