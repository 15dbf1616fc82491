// The parts of an HTTP response head the fetcher acts on, gathered one
// header line at a time as libcurl hands them over.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirrowpine_manifest::tool::transfer {

struct ResponseHeaders {
  long status = 0;
  std::string reason;                          // as sent: escape before printing
  std::optional<std::uint64_t> content_length;
  std::optional<std::uint64_t> range_start;    // first byte of a Content-Range
  std::optional<std::uint64_t> range_total;    // its complete length, unless "*"
  std::string location;                        // as sent
  std::string etag;                            // as sent: a validator for a later request
  std::string last_modified;                   // likewise
  std::string date;                            // as sent
  std::optional<std::chrono::seconds> retry_after;

  // Takes one header line (CRLF included or not).  A status line starts a
  // new response (after a 100 Continue, say) and clears what came before.
  void add_line(std::string_view line);
};

// An HTTP date (IMF-fixdate); nothing when malformed.
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view value);

// Parses a Retry-After value: delay seconds or an HTTP date (IMF-fixdate),
// measured from `now`; nothing when malformed.  A date in the past is 0.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now);

}  // namespace mirrowpine_manifest::tool::transfer
