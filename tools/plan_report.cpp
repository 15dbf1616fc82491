// The text and JSON lines of a transfer plan.
#include "plan_report.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "output.hpp"
#include "retry_lines.hpp"
#include "run_settings.hpp"
#include "wording.hpp"

namespace mirrowpine_manifest::tool {

namespace {

const char* kind_name(distribution::FileChange::Kind kind) {
  switch (kind) {
    case distribution::FileChange::Kind::added:
      return "added";
    case distribution::FileChange::Kind::changed:
      return "changed";
    case distribution::FileChange::Kind::removed:
      return "removed";
  }
  return "";
}

}  // namespace

void print_change(const distribution::FileChange& change) {
  switch (change.kind) {
    case distribution::FileChange::Kind::added:
      output::print("added    {}  {}", change.key, counted(change.new_size, "byte"));
      break;
    case distribution::FileChange::Kind::changed:
      output::print("changed  {}  {} -> {}", change.key, change.old_size,
                    counted(change.new_size, "byte"));
      break;
    case distribution::FileChange::Kind::removed:
      output::print("removed  {}", change.key);
      break;
  }
}

PlanPrinter::PlanPrinter(std::optional<JsonForm> form) {
  if (form) json_.emplace(*form, std::vector<std::string_view>{"changes"});
}

void print_json_change(JsonOutput& json, const distribution::FileChange& change) {
  JsonLine line;
  if (!json.lines()) line.text("change", kind_name(change.kind));
  line.text("key", change.key);
  if (change.kind != distribution::FileChange::Kind::added) line.number("old_size", change.old_size);
  if (change.kind != distribution::FileChange::Kind::removed) line.number("new_size", change.new_size);
  json.item("changes", kind_name(change.kind), line);
}

void PlanPrinter::change(const distribution::FileChange& change) {
  if (json_) {
    print_json_change(*json_, change);
  } else {
    print_change(change);
  }
}

void PlanPrinter::retry(std::string_view failure, std::chrono::milliseconds wait) {
  if (run_settings().verbose()) print_retry(failure, wait);
}

void PlanPrinter::notice(std::string_view text) {
  if (!run_settings().quiet()) output::print_error("mirrowpine-manifest: {}", text);
}

void PlanPrinter::summary(const distribution::DiffReport& plan) {
  for (const std::string& warning : plan.warnings)
    output::print_error("mirrowpine-manifest: warning: {}", warning);
  if (json_) {
    json_->finish(JsonLine()
                          .number("added", plan.added)
                          .number("changed", plan.changed)
                          .number("removed", plan.removed)
                          .number("fetch_objects", plan.objects_fetched)
                          .number("fetch_object_bytes", plan.object_bytes)
                          .number("fetch_catalogs", plan.catalogs.size())
                          .number("fetch_catalog_bytes", plan.catalog_bytes)
                          .number("fetch_manifest_bytes", plan.manifest.size)
                          .number("fetch_bytes", plan.fetch_bytes()));
  } else {
    output::print("{} added, {} changed, {} removed", plan.added, plan.changed, plan.removed);
    output::print("a client fetches {} ({}), {} ({}) and the manifest ({}): {}",
                  counted(plan.objects_fetched, "object"), counted(plan.object_bytes, "byte"),
                  counted(plan.catalogs.size(), "catalog"), counted(plan.catalog_bytes, "byte"),
                  counted(plan.manifest.size, "byte"), counted(plan.fetch_bytes(), "byte"));
  }
}

}  // namespace mirrowpine_manifest::tool
