// Durations given on the command line, such as the lifetime of a signature:
// a positive whole number followed by one unit, s, m, h or d (30d, 12h, 90m,
// 3600s).  At most MAX_DURATION, so that now plus a duration always stays a
// timestamp that can be written.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace mirrowpine_manifest::sign {

inline constexpr std::chrono::seconds MAX_DURATION = std::chrono::days{36500};

// The duration written in `text`, or why it is refused (empty, no unit, an
// unknown unit, a sign, zero, longer than MAX_DURATION).
std::expected<std::chrono::seconds, std::string> parse_duration(std::string_view text);

}  // namespace mirrowpine_manifest::sign
