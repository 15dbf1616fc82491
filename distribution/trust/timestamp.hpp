// Timestamps of the form YYYY-MM-DDTHH:MM:SSZ (UTC, whole seconds), the only
// form manifests and signature documents carry.  One strict parser for all
// of them: a date that does not exist, a leap second, lowercase letters or
// any extra character are refused.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace mirrowpine_manifest::sign {

using Instant = std::chrono::sys_seconds;

// The current instant, in whole seconds.
inline Instant now_instant() {
  return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
}

// The instant written in `text`, or why it is not a valid timestamp.
// Years 0000 to 9999 are accepted.
std::expected<Instant, std::string> parse_timestamp(std::string_view text);

// The timestamp text of `instant`.  Precondition: its year is in 0000..9999
// (every instant parse_timestamp returns, and now plus any parsed duration).
std::string format_timestamp(Instant instant);

}  // namespace mirrowpine_manifest::sign
