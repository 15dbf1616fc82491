// The transfer settings of a public operation's options: its jobs, retries
// and attempt timeout, how it reaches a store, retries told to its
// observer, and its stop token.
#pragma once

#include <chrono>
#include <mirrowpine_manifest/distribution/observer.hpp>
#include <mirrowpine_manifest/distribution/sync.hpp>
#include <stop_token>

#include "transfer/fetcher.hpp"

namespace mirrowpine_manifest::tool {

// Transfers at once for a sync: the options' jobs, or when they leave it
// at 0, the default for a fetch or for uploads into an s3:// DEST.
int sync_jobs(const distribution::SyncOptions& options);

// `observer` must outlive every fetch made with the settings.
transfer::FetchSettings observed_settings(int jobs, int retries, std::chrono::seconds timeout,
                                          const distribution::StoreSettings& store,
                                          distribution::Observer& observer,
                                          std::stop_token stop);

// The same for a sync or its plan: its jobs, mirrors, retry rule and HTTP
// options too; refused HTTP options are an error (exit 2).
Result<transfer::FetchSettings> sync_settings(const distribution::SyncOptions& options,
                                              distribution::Observer& observer,
                                              std::stop_token stop);

}  // namespace mirrowpine_manifest::tool
