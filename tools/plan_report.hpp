// Printing a transfer plan the way diff prints it: each changed file as the
// library finds it, then the counts and what a client fetches, as text, one
// JSON document or JSON lines (docs/json-output.md).  sync --dry-run prints
// its plan the same way.
#pragma once

#include <mirrowpine_manifest/distribution/diff.hpp>

#include <optional>

#include "json_output.hpp"

namespace mirrowpine_manifest::tool {

// One changed file as diff prints it: "added    vyl/portal:0x01000827  33 bytes".
void print_change(const distribution::FileChange& change);

// One changed file as an element of the JSON list "changes": in a document
// its kind is the member "change", in lines the line's type.
void print_json_change(JsonOutput& json, const distribution::FileChange& change);

// Prints each change as it is found; notices unless --quiet, retries with
// --verbose.
class PlanPrinter final : public distribution::DiffObserver {
 public:
  explicit PlanPrinter(std::optional<JsonForm> form);
  void change(const distribution::FileChange& change) override;
  void retry(std::string_view failure, std::chrono::milliseconds wait) override;
  void notice(std::string_view text) override;

  // Prints the plan's warnings on standard error, then its counts and totals.
  void summary(const distribution::DiffReport& plan);

 private:
  std::optional<JsonOutput> json_;
};

}  // namespace mirrowpine_manifest::tool
