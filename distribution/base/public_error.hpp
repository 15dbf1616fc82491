// The library's errors as its public API gives them (distribution/error.hpp):
// the kind follows from the exit code the tool would use for the same failure.
#pragma once

#include <mirrowpine_manifest/distribution/error.hpp>
#include <string>

#include "base/tool_error.hpp"

namespace mirrowpine_manifest::tool {

distribution::Error to_public(const ToolError& error, std::string subject = {});

template <class T>
distribution::Result<T> to_public(Result<T>&& result, std::string subject = {}) {
  if (!result) return std::unexpected(to_public(result.error(), std::move(subject)));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace mirrowpine_manifest::tool
