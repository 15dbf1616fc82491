// The text and JSON lines of a transfer plan.
#include "plan_report.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "output.hpp"
#include "json_line.hpp"
#include "sync/transfer_plan.hpp"
#include "base/wording.hpp"

namespace mirrowpine_manifest::tool {

namespace {

const char* kind_name(ChangedFile::Kind kind) {
  switch (kind) {
    case ChangedFile::Kind::added:
      return "added";
    case ChangedFile::Kind::changed:
      return "changed";
    case ChangedFile::Kind::removed:
      return "removed";
  }
  return "";
}

void print_json_change(const ChangedFile& change) {
  JsonLine line;
  line.text("type", kind_name(change.kind)).text("key", change.key);
  if (change.kind != ChangedFile::Kind::added) line.number("old_size", change.old_size);
  if (change.kind != ChangedFile::Kind::removed) line.number("new_size", change.new_size);
  output::json_line(line.str());
}

class PlanReport {
 public:
  explicit PlanReport(bool json) : json_(json) {}

  // Counts and prints one changed file.
  void change(const ChangedFile& change);
  // Prints the counts and the totals of `plan`.
  void summary(const TransferPlan& plan) const;
  bool differ() const { return added_ + changed_ + removed_ != 0; }

 private:
  bool json_;
  std::uint64_t added_ = 0;
  std::uint64_t changed_ = 0;
  std::uint64_t removed_ = 0;
};

void PlanReport::change(const ChangedFile& change) {
  switch (change.kind) {
    case ChangedFile::Kind::added:
      ++added_;
      break;
    case ChangedFile::Kind::changed:
      ++changed_;
      break;
    case ChangedFile::Kind::removed:
      ++removed_;
      break;
  }
  if (json_) {
    print_json_change(change);
  } else {
    print_change(change);
  }
}

void PlanReport::summary(const TransferPlan& plan) const {
  const TransferTotals& fetch = plan.totals;
  if (json_) {
    output::json_line(JsonLine()
                          .text("type", "summary")
                          .number("added", added_)
                          .number("changed", changed_)
                          .number("removed", removed_)
                          .number("fetch_objects", fetch.object_count)
                          .number("fetch_object_bytes", fetch.object_bytes)
                          .number("fetch_catalogs", fetch.catalog_count)
                          .number("fetch_catalog_bytes", fetch.catalog_bytes)
                          .number("fetch_manifest_bytes", fetch.manifest_bytes)
                          .number("fetch_bytes", fetch.total_bytes())
                          .str());
  } else {
    output::print("{} added, {} changed, {} removed", added_, changed_, removed_);
    output::print("a client fetches {} ({}), {} ({}) and the manifest ({}): {}",
                  counted(fetch.object_count, "object"), counted(fetch.object_bytes, "byte"),
                  counted(fetch.catalog_count, "catalog"), counted(fetch.catalog_bytes, "byte"),
                  counted(fetch.manifest_bytes, "byte"), counted(fetch.total_bytes(), "byte"));
  }
}

}  // namespace

void print_change(const ChangedFile& change) {
  switch (change.kind) {
    case ChangedFile::Kind::added:
      output::print("added    {}  {}", change.key, counted(change.new_size, "byte"));
      break;
    case ChangedFile::Kind::changed:
      output::print("changed  {}  {} -> {}", change.key, change.old_size,
                    counted(change.new_size, "byte"));
      break;
    case ChangedFile::Kind::removed:
      output::print("removed  {}", change.key);
      break;
  }
}

Result<bool> print_plan(const DistributionReader* from, const DistributionReader& to, bool json) {
  PlanReport printed(json);
  std::vector<std::string> warnings;
  TransferCallbacks callbacks;
  callbacks.on_change = [&](const ChangedFile& change) { printed.change(change); };
  auto plan = plan_transfer(from, to, warnings, callbacks);
  if (!plan) return std::unexpected(plan.error());
  for (const std::string& warning : warnings)
    output::print_error("mirrowpine-manifest: warning: {}", warning);
  printed.summary(*plan);
  return printed.differ();
}

}  // namespace mirrowpine_manifest::tool
