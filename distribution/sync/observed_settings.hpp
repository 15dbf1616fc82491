// The transfer settings of a public operation's options: its jobs, retries
// and attempt timeout, retries told to its observer, and its stop token.
#pragma once

#include <chrono>
#include <mirrowpine_manifest/distribution/observer.hpp>
#include <stop_token>

#include "transfer/fetcher.hpp"

namespace mirrowpine_manifest::tool {

// `observer` must outlive every fetch made with the settings.
transfer::FetchSettings observed_settings(int jobs, int retries, std::chrono::seconds timeout,
                                          distribution::Observer& observer,
                                          std::stop_token stop);

}  // namespace mirrowpine_manifest::tool
