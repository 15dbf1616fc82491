// publish SRC OUT: the command line over the library's publish
// (mirrowpine_manifest/distribution/publish.hpp): progress bars on a
// terminal, the summary, and SIGINT or SIGTERM turned into a stop.
#include <mirrowpine_manifest/distribution/publish.hpp>

#include <optional>
#include <string>

#include "base/wording.hpp"
#include "commands.hpp"
#include "json_output.hpp"
#include "output.hpp"
#include "plan_report.hpp"
#include "progress.hpp"
#include "publish_changes.hpp"
#include "run_settings.hpp"
#include "stop_signals.hpp"

namespace mirrowpine_manifest::tool {

namespace {

// Each stage of a publish as a progress bar; notices unless --quiet.
class PublishDisplay final : public distribution::Observer {
 public:
  void stage_begin(std::string_view label, std::uint64_t total) override {
    bars_.begin(label, total);
  }
  void stage_advance() override { bars_.advance(); }
  void stage_end() override { bars_.end(); }
  void notice(std::string_view text) override {
    if (!run_settings().quiet()) output::print_error("mirrowpine-manifest: {}", text);
  }

 private:
  ProgressBars bars_;
};

distribution::PublishOptions library_options(const PublishOptions& options) {
  distribution::PublishOptions library;
  library.source = options.src;
  library.out = options.out;
  library.format = options.format == "v1" ? 1 : 2;
  library.shard_url_template = options.shard_url_template;
  library.catalog_url_template = options.catalog_url_template;
  library.source_version = {options.source[0], options.source[1], options.source[2]};
  library.generated_at = options.generated_at;
  if (options.boot_archive) library.boot_archive = *options.boot_archive;
  if (options.boot_covers) library.boot_covers = *options.boot_covers;
  library.wait = options.wait;
  library.allow_empty = options.allow_empty;
  library.rehash = options.rehash;
  library.signing_keys.assign(options.sign_keys.begin(), options.sign_keys.end());
  library.expires = options.expires;
  library.remove_signature = options.unsigned_;
  return library;
}

// The summary and the changes as JSON: each changed file as it is found.
void print_json(const PublishOptions& options, JsonForm form,
                const distribution::PublishReport& published, const PublishedBefore& before) {
  JsonOutput json(form, {"changes"});
  json.head(JsonLine().text("out", options.out));
  const auto changes = before.compare(
      options.out, [&json](const ChangedFile& change) { print_json_change(json, change); });
  JsonLine summary;
  summary.number("files", published.files).number("namespaces", published.namespaces);
  if (changes) {
    summary.number("added", changes->added)
        .number("changed", changes->changed)
        .number("unchanged", changes->unchanged)
        .number("removed", changes->removed);
  }
  json.finish(summary.number("objects_written", published.objects_written)
                  .number("documents_written", published.documents_written)
                  .number("bytes_written", published.bytes_written));
  if (!changes) {
    output::print_error("mirrowpine-manifest: warning: the changes cannot be listed: {}",
                        changes.error().message);
  }
}

// The files added, changed and removed (each listed with --verbose), then
// the one-line summary.
void print_summary(const PublishOptions& options, const distribution::PublishReport& published,
                   const PublishedBefore& before) {
  if (auto form = json_form(options.json, options.json_lines))
    return print_json(options, *form, published, before);
  const auto changes = before.compare(options.out, [](const ChangedFile& change) {
    if (run_settings().verbose()) print_change(change);
  });
  if (!changes) {
    output::print_error("mirrowpine-manifest: warning: the changes cannot be listed: {}",
                        changes.error().message);
    return;
  }
  if (run_settings().quiet()) return;
  output::print("published {} in {} to {}: {} added, {} changed, {} unchanged, {} removed; {} written",
                counted(published.files, "file"), counted(published.namespaces, "namespace"),
                options.out, changes->added, changes->changed, changes->unchanged,
                changes->removed, counted(published.bytes_written, "byte"));
}

}  // namespace

int run_publish(const PublishOptions& options) {
  const PublishedBefore before = PublishedBefore::read(options.out);
  const StopSignals signals;
  std::optional<PublishDisplay> display(std::in_place);
  auto published = distribution::publish(library_options(options), &*display, signals.token());
  display.reset();
  if (!published) {
    if (published.error().kind == distribution::ErrorKind::stopped && signals.exit_code() != 0)
      return signals.exit_code();
    return report(published.error(), options.wait);
  }
  for (const std::string& warning : published->warnings)
    output::print_error("mirrowpine-manifest: warning: {}", warning);
  print_summary(options, *published, before);
  return EXIT_OK;
}

}  // namespace mirrowpine_manifest::tool
