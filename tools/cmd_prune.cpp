// prune OUT: the command line over the library's prune
// (mirrowpine_manifest/distribution/prune.hpp), of a folder or an s3://
// store.
#include <mirrowpine_manifest/distribution/place.hpp>
#include <mirrowpine_manifest/distribution/prune.hpp>

#include <optional>
#include <vector>

#include "exit_code.hpp"
#include "commands.hpp"
#include "json_output.hpp"
#include "output.hpp"
#include "retry_lines.hpp"
#include "run_settings.hpp"
#include "stop_signals.hpp"

namespace mirrowpine_manifest::tool {

namespace {

// Says whom a --wait waits for, unless --quiet; retries and each file
// removed with --verbose, and each that would be with --dry-run; with JSON,
// each file removed (or that would be) as an element of "removed".
class PruneDisplay final : public distribution::Observer {
 public:
  explicit PruneDisplay(const PruneOptions& options) : dry_run_(options.dry_run) {
    if (auto form = json_form(options.json, options.json_lines)) {
      json_.emplace(*form, std::vector<std::string_view>{"removed"});
      json_->head(JsonLine().text("out", options.out).boolean("dry_run", options.dry_run));
    }
  }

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
    if (json_) json_->item("removed", "removed", JsonLine().text("path", path));
    else if (dry_run_) output::print("would remove {}", path);
    else if (run_settings().verbose()) output::print("removing {}", path);
  }

  // The counts: the JSON's last members, or a line for a person.
  void summary(const PruneOptions& options, const distribution::PruneReport& pruned) {
    if (json_) {
      json_->finish(JsonLine()
                        .number("manifests", pruned.manifests)
                        .number("files", pruned.files)
                        .number("folders", pruned.folders));
    } else if (options.dry_run) {
      output::print("prune of {} would remove {} history manifests and {} files", options.out,
                    pruned.manifests, pruned.files);
    } else if (distribution::place_kind(options.out) == distribution::PlaceKind::s3) {
      output::print("pruned {}: {} history manifests and {} files removed", options.out,
                    pruned.manifests, pruned.files);
    } else {
      output::print("pruned {}: {} history manifests, {} files and {} empty folders removed",
                    options.out, pruned.manifests, pruned.files, pruned.folders);
    }
  }

 private:
  bool dry_run_;
  std::optional<JsonOutput> json_;
};

}  // namespace

int run_prune(const PruneOptions& options) {
  PruneDisplay display(options);
  distribution::PruneOptions library{.place = options.out, .keep = options.keep, .wait = options.wait};
  library.dry_run = options.dry_run;
  library.store = options.store;
  const StopSignals signals;
  auto pruned = distribution::prune(library, &display, signals.token());
  if (!pruned) {
    if (pruned.error().kind == distribution::ErrorKind::stopped && signals.exit_code() != 0)
      return signals.exit_code();
    return report(pruned.error(), options.wait);
  }
  display.summary(options, *pruned);
  return EXIT_OK;
}

}  // namespace mirrowpine_manifest::tool
