// prune OUT: the command line over the library's prune
// (mirrowpine_manifest/distribution/prune.hpp).
#include <mirrowpine_manifest/distribution/prune.hpp>

#include "base/tool_error.hpp"
#include "commands.hpp"
#include "output.hpp"
#include "run_settings.hpp"
#include "s3/s3_location.hpp"

namespace mirrowpine_manifest::tool {

namespace {

// Says whom a --wait waits for, unless --quiet; lists each file removed
// with --verbose, and each that would be with --dry-run.
class PruneDisplay final : public distribution::Observer {
 public:
  explicit PruneDisplay(bool dry_run) : dry_run_(dry_run) {}

  void notice(std::string_view text) override {
    if (!run_settings().quiet()) output::print_error("mirrowpine-manifest: {}", text);
  }
  void removing(std::string_view path) override {
    if (dry_run_) output::print("would remove {}", path);
    else if (run_settings().verbose()) output::print("removing {}", path);
  }

 private:
  bool dry_run_;
};

}  // namespace

int run_prune(const PruneOptions& options) {
  if (s3::is_s3_url(options.out)) {
    if (options.dry_run) {
      return report({EXIT_USAGE, "--dry-run takes a distribution folder, not an s3:// OUT"});
    }
    return run_prune_store(options);
  }
  PruneDisplay display(options.dry_run);
  distribution::PruneOptions library{options.out, options.keep, options.wait};
  library.dry_run = options.dry_run;
  auto pruned = distribution::prune(library, &display);
  if (!pruned) return report(pruned.error());
  if (options.dry_run) {
    output::print("prune of {} would remove {} history manifests and {} files", options.out,
                  pruned->manifests, pruned->files);
  } else {
    output::print("pruned {}: {} history manifests, {} files and {} empty folders removed",
                  options.out, pruned->manifests, pruned->files, pruned->folders);
  }
  return EXIT_OK;
}

}  // namespace mirrowpine_manifest::tool
