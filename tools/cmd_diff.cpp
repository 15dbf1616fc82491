// diff OLD NEW: the files added, changed and removed between two
// distributions, each a folder, an HTTP origin or an s3:// location, and
// what a client holding OLD fetches to reach NEW
// (mirrowpine_manifest/distribution/diff.hpp).
#include <mirrowpine_manifest/distribution/diff.hpp>

#include "commands.hpp"
#include "output.hpp"
#include "plan_report.hpp"
#include "run_settings.hpp"
#include "trust_options.hpp"

namespace mirrowpine_manifest::tool {

int run_diff(const DiffOptions& options) {
  distribution::DiffOptions library;
  library.store = options.store;
  library.from = options.old_dist;
  library.to = options.new_dist;
  library.jobs = static_cast<int>(run_settings().jobs != 0 ? run_settings().jobs : 8);
  if (auto trust = set_trust(library, options); !trust) return report(trust.error());
  PlanPrinter printer(json_form(options.json, options.json_lines));
  auto plan = distribution::diff(library, &printer);
  if (!plan) return report(plan.error());
  printer.summary(*plan);
  return options.exit_code && plan->differ() ? EXIT_PROBLEMS : EXIT_OK;
}

}  // namespace mirrowpine_manifest::tool
