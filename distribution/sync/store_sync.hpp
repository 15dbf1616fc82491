// sync() into object storage: the public options and report over the push
// (store_push.hpp), its notices and uploads told to the observer.
#pragma once

#include <mirrowpine_manifest/distribution/sync.hpp>
#include <stop_token>

#include "base/tool_error.hpp"

namespace mirrowpine_manifest::tool {

// Pushes the distribution at `options.origin` into the s3:// location
// `options.dest`.  reset_trust_state and verify_held are refused (a store
// keeps no trust state); keep does not apply.
Result<distribution::SyncReport> sync_into_store(const distribution::SyncOptions& options,
                                                 distribution::Observer& observer,
                                                 std::stop_token stop);

}  // namespace mirrowpine_manifest::tool
