// The URLs of S3 requests, written so that what libcurl signs is what the
// store expects.  libcurl's SigV4 signing (CURLOPT_AWS_SIGV4) takes the
// request's path and query exactly as they stand in the URL, so the URL
// itself must be canonical: every byte of the key percent-encoded except
// the unreserved ones (A-Z a-z 0-9 - _ . ~) and '/', and the query's
// parameters encoded likewise ('/' included) and sorted by name, then value.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "s3/store_config.hpp"

namespace mirrowpine_manifest::tool::s3 {

using QueryParameters = std::vector<std::pair<std::string, std::string>>;

// `text` percent-encoded with uppercase hex; '/' kept when `keep_slash`.
std::string uri_encode(std::string_view text, bool keep_slash);

// "name=value&..." sorted by encoded name, then encoded value; a
// parameter without a value still gets its '=' ("delete=").
std::string canonical_query(const QueryParameters& parameters);

// The full URL of a request on `bucket` (empty for the service) and `key`
// (empty for the bucket), addressed as `config` says.
std::string request_url(const StoreConfig& config, std::string_view bucket, std::string_view key,
                        const QueryParameters& parameters = {});

}  // namespace mirrowpine_manifest::tool::s3
