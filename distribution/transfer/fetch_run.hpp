// One run of Fetcher::fetch_all: the libcurl multi loop behind it.
#pragma once

#include <span>

#include "transfer/fetcher.hpp"

namespace mirrowpine_manifest::tool::transfer {

Result<FetchReport> run_fetch(const FetchSettings& settings, const OriginUrl& origin,
                              std::span<const Transfer> transfers,
                              const ProgressCallback& progress);

}  // namespace mirrowpine_manifest::tool::transfer
