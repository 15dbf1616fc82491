// A distribution read from object storage: s3://BUCKET/PREFIX as an origin.
// Documents and objects are read with signed GET requests under the prefix;
// documents under the same caps as an HTTP origin's, objects into the
// caller's sinks, which check their size and digest.  Objects are fetched on
// up to FetchSettings.jobs connections at once, each kept open for the
// origin's life.
#pragma once

#include <memory>
#include <string_view>

#include "base/tool_error.hpp"
#include "places/origin.hpp"
#include "s3/exchange.hpp"
#include "s3/s3_error.hpp"
#include "s3/s3_location.hpp"
#include "s3/store_config.hpp"
#include "transfer/fetcher.hpp"

namespace mirrowpine_manifest::tool::s3 {

// A store's failure as the tool reports it: the kind, the bucket and key,
// the store's status and code, never a credential.  Exit 3 unless given;
// a stop the caller asked for is EXIT_STOPPED.
ToolError tool_error_of(const Error& error, int exit_code = EXIT_BAD_INPUT);

// The store's settings from the process's environment and ~/.aws files,
// `store` taking precedence, a failure worded for the tool (exit 3).
Result<StoreConfig> store_config_from_process(const Location& location,
                                              const distribution::StoreSettings& store);

// The exchange settings that match an HTTP fetch's: retries, timeouts, CA file.
ExchangeSettings exchange_settings_of(const transfer::FetchSettings& settings);

// The origin at `url` (an s3:// URL).  A malformed one is refused (exit 2).
tool::Result<std::unique_ptr<Origin>> open_s3_origin(std::string_view url,
                                                     const transfer::FetchSettings& settings);

}  // namespace mirrowpine_manifest::tool::s3
