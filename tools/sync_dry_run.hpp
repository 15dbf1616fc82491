// sync --dry-run: what a sync would do, printed as diff prints it, with
// nothing written.
#pragma once

#include "commands.hpp"

namespace mirrowpine_manifest::tool {

// Reads the origin as sync does (the same trust, signature, rollback and
// catalog pin checks) and prints the plan from what DEST holds (nothing,
// when DEST does not exist or holds no readable manifest) to the origin's
// distribution.  Writes nothing, creates no folder and takes no lock.
int run_sync_dry_run(const SyncOptions& options);

}  // namespace mirrowpine_manifest::tool
