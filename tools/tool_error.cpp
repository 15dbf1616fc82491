// Printing errors.
#include "tool_error.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace mirrowpine_manifest::tool {

int report(const ToolError& error) {
  fmt::print(stderr, "mirrowpine-manifest: error: {}\n", error.message);
  return error.exit_code;
}

}  // namespace mirrowpine_manifest::tool
