// verify DIST: the command line over the library's verify
// (mirrowpine_manifest/distribution/verify.hpp): problems on standard error
// (or as JSON lines), notes on files no manifest accounts for, a summary,
// and exit code 1 when there are problems.
#include <fmt/format.h>
#include <mirrowpine_manifest/distribution/verify.hpp>

#include <string>

#include "base/wording.hpp"
#include "commands.hpp"
#include "json_line.hpp"
#include "retry_lines.hpp"
#include "output.hpp"
#include "run_settings.hpp"

namespace mirrowpine_manifest::tool {

namespace {

class VerifyDisplay final : public distribution::VerifyObserver {
 public:
  explicit VerifyDisplay(bool json) : json_(json) {}

  void signature(std::string_view key_id, std::string_view expires) override {
    if (json_) {
      output::json_line(JsonLine()
                            .text("type", "signature")
                            .text("key_id", key_id)
                            .text("expires", expires)
                            .str());
    } else if (!run_settings().quiet()) {
      output::print("signature: good, by key {}, expires {}", key_id, expires);
    }
  }
  void problem(std::string_view message) override {
    if (json_) {
      output::json_line(JsonLine().text("type", "problem").text("message", message).str());
    } else {
      output::print_error("problem: {}", message);
    }
  }
  void stray(std::string_view message) override {
    if (json_) {
      output::json_line(JsonLine().text("type", "note").text("message", message).str());
    } else if (!run_settings().quiet()) {
      output::print("note: {}", message);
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

 private:
  bool json_;
};

void print_summary(const VerifyOptions& options, const distribution::VerifyReport& report) {
  if (options.json) {
    output::json_line(JsonLine()
                          .text("type", "summary")
                          .text("manifest", report.manifest)
                          .number("version", std::uint64_t{report.version})
                          .number("catalogs", report.catalogs)
                          .number("files", report.files)
                          .number("objects_read", report.objects_read)
                          .number("problems", report.problems)
                          .str());
  } else if (!run_settings().quiet()) {
    output::print("{}: version {}, {}, {}, {} read, {}", report.manifest, report.version,
                  counted(report.catalogs, "catalog"), counted(report.files, "file"),
                  counted(report.objects_read, "object"), counted(report.problems, "problem"));
  }
}

}  // namespace

int run_verify(const VerifyOptions& options) {
  distribution::VerifyOptions library;
  library.origin = options.dist;
  library.trusted_keys.assign(options.trusted_keys.begin(), options.trusted_keys.end());
  library.documents_only = options.documents_only;
  library.jobs = run_settings().transfer_jobs();
  VerifyDisplay display(options.json);
  auto verified = distribution::verify(library, &display);
  if (!verified) return report(verified.error());
  print_summary(options, *verified);
  return verified->problems == 0 ? EXIT_OK : EXIT_PROBLEMS;
}

}  // namespace mirrowpine_manifest::tool
