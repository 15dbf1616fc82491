// sync() into object storage: the public options and report over the push
// (store_push.hpp), its notices and uploads told to the observer.
#pragma once

#include <mirrowpine_manifest/distribution/sync.hpp>
#include <stop_token>

#include "base/tool_error.hpp"

namespace mirrowpine_manifest::tool {

// Pushes the distribution at `options.origin` into the s3:// location
// `options.dest`.  reset_trust_state is refused (a store keeps no trust
// state); keep does not apply; verify_held reads back and hashes what the
// store holds of the release it serves.
Result<distribution::SyncReport> sync_into_store(const distribution::SyncOptions& options,
                                                 distribution::Observer& observer,
                                                 std::stop_token stop);

}  // namespace mirrowpine_manifest::tool
