// Counts worded for people: "1 file", "2 files".
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace mirrowpine_manifest::tool {

// `count` followed by `singular`, or by `plural` (default: singular + "s").
template <class Count>
std::string counted(Count count, std::string_view singular, std::string_view plural = {}) {
  if (count == 1) return fmt::format("1 {}", singular);
  if (plural.empty()) return fmt::format("{} {}s", count, singular);
  return fmt::format("{} {}", count, plural);
}

}  // namespace mirrowpine_manifest::tool
