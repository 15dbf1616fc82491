// Printing a transfer plan the way diff prints it: each changed file as it
// is found, then the counts and what a client fetches, as text or as JSON
// lines (docs/json-output.md).  sync --dry-run prints its plan the same way.
#pragma once

#include "base/tool_error.hpp"
#include "model/listing.hpp"
#include "sync/transfer_plan.hpp"

namespace mirrowpine_manifest::tool {

// One changed file as diff prints it: "added    vyl/portal:0x01000827  33 bytes".
void print_change(const ChangedFile& change);

// Plans the transfer from `from` (none: nothing held) to `to` and prints
// it, its warnings on standard error.  True when the files differ.
Result<bool> print_plan(const DistributionReader* from, const DistributionReader& to, bool json);

}  // namespace mirrowpine_manifest::tool
