// Duration text: digits then a unit, checked against overflow digit by digit.
#include "trust/duration.hpp"

#include <cstdint>

namespace mirrowpine_manifest::sign {

namespace {

// Seconds per unit, or 0 for a character that is not a unit.
std::int64_t unit_seconds(char unit) {
  switch (unit) {
    case 's': return 1;
    case 'm': return 60;
    case 'h': return 3600;
    case 'd': return 86400;
    default: return 0;
  }
}

}  // namespace

std::expected<std::chrono::seconds, std::string> parse_duration(std::string_view text) {
  const std::string form = "not a duration such as 30d, 12h, 90m or 3600s";
  if (text.size() < 2) return std::unexpected(form);
  const std::int64_t unit = unit_seconds(text.back());
  if (unit == 0) return std::unexpected(form);
  const std::int64_t limit = MAX_DURATION.count();
  std::int64_t seconds = 0;
  for (char c : text.substr(0, text.size() - 1)) {
    if (c < '0' || c > '9') return std::unexpected(form);
    // seconds stays at most limit, so neither step below can overflow.
    seconds = seconds * 10 + (c - '0') * unit;
    if (seconds > limit) return std::unexpected(std::string("a duration of more than 36500 days"));
  }
  if (seconds == 0) return std::unexpected(std::string("a duration must be longer than zero"));
  return std::chrono::seconds{seconds};
}

}  // namespace mirrowpine_manifest::sign
