// publish SRC OUT: the command line over the library's publish
// (mirrowpine_manifest/distribution/publish.hpp): progress bars on a
// terminal, the summary, and SIGINT or SIGTERM turned into a stop.
#include <mirrowpine_manifest/distribution/publish.hpp>

#include <optional>
#include <string>
#include <utility>

#include "wording.hpp"
#include "commands.hpp"
#include "json_output.hpp"
#include "output.hpp"
#include "plan_report.hpp"
#include "progress.hpp"
#include "run_settings.hpp"
#include "stop_signals.hpp"

namespace mirrowpine_manifest::tool {

namespace {

// The JSON output: the changed files as the publish finds them, then the
// counts.  Nothing is written before the first change, so a publish refused
// at the start leaves standard output empty.
class PublishJson {
 public:
  PublishJson(JsonForm form, std::string out) : json_(form, {"changes"}), out_(std::move(out)) {}

  void change(const distribution::FileChange& change) {
    begin();
    print_json_change(json_, change);
  }

  void finish(const distribution::PublishReport& published) {
    begin();
    json_.finish(JsonLine()
                     .number("files", published.files)
                     .number("namespaces", published.namespaces)
                     .number("added", published.files_added)
                     .number("changed", published.files_changed)
                     .number("unchanged", published.files_unchanged)
                     .number("removed", published.files_removed)
                     .number("objects_written", published.objects_written)
                     .number("documents_written", published.documents_written)
                     .number("bytes_written", published.bytes_written));
  }

 private:
  void begin() {
    if (!begun_) json_.head(JsonLine().text("out", out_));
    begun_ = true;
  }

  JsonOutput json_;
  std::string out_;
  bool begun_ = false;
};

// Each stage of a publish as a progress bar; notices and whom a --wait waits
// for unless --quiet; each changed file into the JSON output, or with
// --verbose as a line.
class PublishDisplay final : public distribution::PublishObserver {
 public:
  explicit PublishDisplay(PublishJson* json) : json_(json) {}
  void stage_begin(std::string_view label, std::uint64_t total) override {
    bars_.begin(label, total);
  }
  void stage_advance() override { bars_.advance(); }
  void stage_end() override { bars_.end(); }
  void notice(std::string_view text) override {
    if (!run_settings().quiet()) output::print_error("mirrowpine-manifest: {}", text);
  }
  void waiting(std::string_view held, std::string_view holder) override {
    if (!run_settings().quiet()) print_waiting(held, holder);
  }
  void change(const distribution::FileChange& change) override {
    if (json_ != nullptr) {
      json_->change(change);
    } else if (run_settings().verbose()) {
      print_change(change);
    }
  }

 private:
  PublishJson* json_;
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
  if (options.root) library.root = *options.root;
  library.remove_signature = options.unsigned_;
  return library;
}

// The one-line summary.
void print_summary(const PublishOptions& options, const distribution::PublishReport& published) {
  if (run_settings().quiet()) return;
  output::print("published {} in {} to {}: {} added, {} changed, {} unchanged, {} removed; {} written",
                counted(published.files, "file"), counted(published.namespaces, "namespace"),
                options.out, published.files_added, published.files_changed,
                published.files_unchanged, published.files_removed,
                counted(published.bytes_written, "byte"));
}

}  // namespace

int run_publish(const PublishOptions& options) {
  const StopSignals signals;
  std::optional<PublishJson> json;
  if (auto form = json_form(options.json, options.json_lines)) json.emplace(*form, options.out);
  std::optional<PublishDisplay> display(std::in_place, json ? &*json : nullptr);
  auto published = distribution::publish(library_options(options), &*display, signals.token());
  display.reset();
  if (!published) {
    if (published.error().kind == distribution::ErrorKind::stopped && signals.exit_code() != 0)
      return signals.exit_code();
    return report(published.error(), options.wait);
  }
  for (const std::string& warning : published->warnings)
    output::print_error("mirrowpine-manifest: warning: {}", warning);
  if (json) {
    json->finish(*published);
  } else {
    print_summary(options, *published);
  }
  return EXIT_OK;
}

}  // namespace mirrowpine_manifest::tool
