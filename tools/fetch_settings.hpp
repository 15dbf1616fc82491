// The transfer settings a command's options ask for.
#pragma once

#include "commands.hpp"
#include "transfer/fetcher.hpp"

namespace mirrowpine_manifest::tool {

// Jobs, retries and the deadline of an attempt from `options`, and with
// --verbose a line on standard error for each retry.
transfer::FetchSettings fetch_settings(const SyncOptions& options);
// The same for a command without transfer options: the default retries and
// deadline.
transfer::FetchSettings fetch_settings();

}  // namespace mirrowpine_manifest::tool
