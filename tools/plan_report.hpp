// Printing a transfer plan the way diff prints it: each changed file as it
// is found, then the counts and what a client fetches, as text or as JSON
// lines (docs/json-output.md).  sync --dry-run prints its plan the same way.
#pragma once

#include "base/tool_error.hpp"
#include "model/listing.hpp"

namespace mirrowpine_manifest::tool {

// Plans the transfer from `from` (none: nothing held) to `to` and prints
// it, its warnings on standard error.  True when the files differ.
Result<bool> print_plan(const DistributionReader* from, const DistributionReader& to, bool json);

}  // namespace mirrowpine_manifest::tool
