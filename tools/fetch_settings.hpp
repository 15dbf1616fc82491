// The transfer settings a command's options ask for.
#pragma once

#include <chrono>
#include <string_view>

#include "commands.hpp"
#include "transfer/fetcher.hpp"

namespace mirrowpine_manifest::tool {

// Jobs, retries and the deadline of an attempt from `options`, and with
// --verbose a line on standard error for each retry.
transfer::FetchSettings fetch_settings(const SyncOptions& options);
// The same for a command without transfer options: the default retries and
// deadline.
transfer::FetchSettings fetch_settings();

// The line --verbose prints for a retry, off the progress line if one is
// drawn: "retrying in 1.5 s: FAILURE".
void print_retry(std::string_view failure, std::chrono::milliseconds wait);

}  // namespace mirrowpine_manifest::tool
