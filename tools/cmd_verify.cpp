// verify DIST: the command line over the library's verify
// (mirrowpine_manifest/distribution/verify.hpp): problems on standard error
// (or in the JSON), notes on files no manifest accounts for, a summary, and
// exit code 1 when there are problems.
#include <fmt/format.h>
#include <mirrowpine_manifest/distribution/verify.hpp>

#include <optional>
#include <string>
#include <vector>

#include "wording.hpp"
#include "commands.hpp"
#include "trust_options.hpp"
#include "json_output.hpp"
#include "retry_lines.hpp"
#include "output.hpp"
#include "run_settings.hpp"

namespace mirrowpine_manifest::tool {

namespace {

// A problem or note as JSON: its kind, where it is, the file's key when one
// file is concerned, and the message.
JsonLine finding_json(const distribution::VerifyFinding& finding) {
  JsonLine line;
  line.text("kind", distribution::to_string(finding.kind));
  if (!finding.path.empty()) line.text("path", finding.path);
  if (!finding.url.empty()) line.text("url", finding.url);
  if (!finding.key.empty()) line.text("key", finding.key);
  return std::move(line.text("message", finding.message));
}

class VerifyDisplay final : public distribution::VerifyObserver {
 public:
  explicit VerifyDisplay(std::optional<JsonForm> form) {
    if (form) json_.emplace(*form, std::vector<std::string_view>{"problems", "notes"});
  }

  void signature(std::string_view key_id, std::string_view expires) override {
    if (json_) {
      json_->object("signature", JsonLine().text("key_id", key_id).text("expires", expires));
    } else if (!run_settings().quiet()) {
      output::print("signature: good, by key {}, expires {}", key_id, expires);
    }
  }
  void problem(const distribution::VerifyFinding& problem) override {
    if (json_) {
      json_->item("problems", "problem", finding_json(problem));
    } else {
      output::print_error("problem: {}", problem.message);
    }
  }
  void note(const distribution::VerifyFinding& note) override {
    if (json_) {
      json_->item("notes", "note", finding_json(note));
    } else if (!run_settings().quiet()) {
      output::print("note: {}", note.message);
    }
  }
  void namespace_checked(std::string_view name, std::uint64_t files) override {
    if (run_settings().verbose())
      output::print_error("checked namespace {}: {}", name, counted(files, "file"));
  }
  void retry(std::string_view failure, std::chrono::milliseconds wait) override {
    if (run_settings().verbose())
      print_retry(failure, wait);
  }
  void notice(std::string_view text) override {
    if (!run_settings().quiet()) output::print_error("mirrowpine-manifest: {}", text);
  }

  // The summary: the JSON's last members, or a line for a person.  The
  // problems' count is the JSON's list of problems.
  void summary(const distribution::VerifyReport& report) {
    if (json_) {
      json_->finish(JsonLine()
                        .text("manifest", report.manifest)
                        .number("version", std::uint64_t{report.version})
                        .number("catalogs", report.catalogs)
                        .number("files", report.files)
                        .number("objects_read", report.objects_read));
    } else if (!run_settings().quiet()) {
      output::print("{}: version {}, {}, {}, {} read, {}", report.manifest, report.version,
                    counted(report.catalogs, "catalog"), counted(report.files, "file"),
                    counted(report.objects_read, "object"), counted(report.problems, "problem"));
    }
  }

 private:
  std::optional<JsonOutput> json_;
};

}  // namespace

int run_verify(const VerifyOptions& options) {
  distribution::VerifyOptions library;
  library.origin = options.dist;
  library.store = options.store;
  if (auto trust = set_trust(library, options); !trust) return report(trust.error());
  library.documents_only = options.documents_only;
  library.jobs = run_settings().transfer_jobs();
  VerifyDisplay display(json_form(options.json, options.json_lines));
  auto verified = distribution::verify(library, &display);
  if (!verified) return report(verified.error());
  display.summary(*verified);
  return verified->problems == 0 ? EXIT_OK : EXIT_PROBLEMS;
}

}  // namespace mirrowpine_manifest::tool
