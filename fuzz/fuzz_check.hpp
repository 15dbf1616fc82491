// Property checks for the fuzz targets: a property that does not hold prints
// what broke, with the texts involved, and aborts so libFuzzer saves the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string_view>

namespace mirrowpine_manifest::fuzz {

[[noreturn]] inline void property_failed(std::string_view property, std::string_view detail,
                                         std::source_location where) {
  std::fprintf(stderr, "\n%s:%u: property does not hold: %.*s\n", where.file_name(),
               static_cast<unsigned>(where.line()), static_cast<int>(property.size()),
               property.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "  detail: %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

// Aborts unless `holds`.  `detail` is printed when it does not, e.g. the text
// that failed to read back.
inline void check(bool holds, std::string_view property, std::string_view detail = {},
                  std::source_location where = std::source_location::current()) {
  if (!holds) property_failed(property, detail, where);
}

}  // namespace mirrowpine_manifest::fuzz
