// prune OUT: the command line over the library's prune
// (mirrowpine_manifest/distribution/prune.hpp), of a folder or an s3://
// store.
#include <mirrowpine_manifest/distribution/place.hpp>
#include <mirrowpine_manifest/distribution/prune.hpp>

#include "base/tool_error.hpp"
#include "commands.hpp"
#include "output.hpp"
#include "retry_lines.hpp"
#include "run_settings.hpp"
#include "stop_signals.hpp"

namespace mirrowpine_manifest::tool {

namespace {

// Says whom a --wait waits for, unless --quiet; retries and each file
// removed with --verbose, and each that would be with --dry-run.
class PruneDisplay final : public distribution::Observer {
 public:
  explicit PruneDisplay(bool dry_run) : dry_run_(dry_run) {}

  void notice(std::string_view text) override {
    if (!run_settings().quiet()) output::print_error("mirrowpine-manifest: {}", text);
  }
  void waiting(std::string_view held, std::string_view holder) override {
    if (!run_settings().quiet()) print_waiting(held, holder);
  }
  void retry(std::string_view failure, std::chrono::milliseconds wait) override {
    if (run_settings().verbose()) print_retry(failure, wait);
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
  PruneDisplay display(options.dry_run);
  distribution::PruneOptions library{options.out, options.keep, options.wait};
  library.dry_run = options.dry_run;
  const StopSignals signals;
  auto pruned = distribution::prune(library, &display, signals.token());
  if (!pruned) {
    if (pruned.error().kind == distribution::ErrorKind::stopped && signals.exit_code() != 0)
      return signals.exit_code();
    return report(pruned.error(), options.wait);
  }
  if (options.dry_run) {
    output::print("prune of {} would remove {} history manifests and {} files", options.out,
                  pruned->manifests, pruned->files);
  } else if (distribution::place_kind(options.out) == distribution::PlaceKind::s3) {
    output::print("pruned {}: {} history manifests and {} files removed", options.out,
                  pruned->manifests, pruned->files);
  } else {
    output::print("pruned {}: {} history manifests, {} files and {} empty folders removed",
                  options.out, pruned->manifests, pruned->files, pruned->folders);
  }
  return EXIT_OK;
}

}  // namespace mirrowpine_manifest::tool
