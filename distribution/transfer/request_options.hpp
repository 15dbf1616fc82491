// The HTTP options of a public operation (User-Agent, extra headers, CA
// bundle) checked and set on the fetcher's settings.
#pragma once

#include <mirrowpine_manifest/distribution/http.hpp>

#include "base/tool_error.hpp"
#include "transfer/fetcher.hpp"

namespace mirrowpine_manifest::tool::transfer {

// Sets `options` on `settings`; a header line that could break or take over
// a request is refused (exit 2), naming it escaped.
Result<void> apply_http_options(const distribution::HttpOptions& options,
                                FetchSettings& settings);

}  // namespace mirrowpine_manifest::tool::transfer
