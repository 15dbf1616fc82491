// diff OLD NEW: the files added, changed and removed between two
// distributions, each a folder or an HTTP origin, and what a client holding
// OLD fetches to reach NEW.
#include "commands.hpp"
#include "output.hpp"
#include "model/listing.hpp"
#include "fetch_settings.hpp"
#include "places/origin.hpp"
#include "plan_report.hpp"

namespace mirrowpine_manifest::tool {

int run_diff(const DiffOptions& options) {
  const transfer::FetchSettings settings = fetch_settings();
  auto old_origin = open_origin(options.old_dist, settings);
  if (!old_origin) return report(old_origin.error());
  auto new_origin = open_origin(options.new_dist, settings);
  if (!new_origin) return report(new_origin.error());
  auto old_reader = DistributionReader::open((*old_origin)->documents());
  if (!old_reader) return report(old_reader.error());
  auto new_reader = DistributionReader::open((*new_origin)->documents());
  if (!new_reader) return report(new_reader.error());

  auto differ = print_plan(&*old_reader, *new_reader, options.json);
  if (!differ) return report(differ.error());
  return options.exit_code && *differ ? EXIT_PROBLEMS : EXIT_OK;
}

}  // namespace mirrowpine_manifest::tool
