// Keeps exceptions inside the library: every public call, and every job a
// thread of the library's own runs, goes through guarded(), which turns an
// exception that a dependency throws (a thread that cannot start, a path the
// file system refuses, a format that cannot be written, memory that cannot
// be had) into the call's error value, so a caller sees a failure it can
// report, never an abort.
#pragma once

#include <mirrowpine_manifest/distribution/error.hpp>

#include <expected>
#include <type_traits>
#include <utility>

#include "base/tool_error.hpp"

namespace mirrowpine_manifest::tool {

// The error for the exception being handled (call from a catch block).
ToolError tool_error_of_current_exception();
distribution::Error error_of_current_exception();

// call(), which returns a Result of either error type, or the error of what
// it threw.
template <class Call>
auto guarded(Call&& call) -> decltype(std::forward<Call>(call)()) {
  using Returned = decltype(std::forward<Call>(call)());
  try {
    return std::forward<Call>(call)();
  } catch (...) {
    if constexpr (std::is_same_v<typename Returned::error_type, ToolError>) {
      return std::unexpected(tool_error_of_current_exception());
    } else {
      return std::unexpected(error_of_current_exception());
    }
  }
}

}  // namespace mirrowpine_manifest::tool
