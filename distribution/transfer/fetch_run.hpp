// One run of Fetcher::fetch_all: the libcurl multi loop behind it.
#pragma once

#include <span>

#include "transfer/fetcher.hpp"

namespace mirrowpine_manifest::tool::transfer {

// From the first `usable` origins of `origins` (at least one).
Result<FetchReport> run_fetch(const FetchSettings& settings, OriginPool& origins,
                              std::size_t usable, std::span<const Transfer> transfers,
                              const ProgressCallback& progress);

}  // namespace mirrowpine_manifest::tool::transfer
