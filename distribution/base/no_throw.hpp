// Keeps exceptions inside the library: every public call runs its work
// through guarded(), which turns an exception that a dependency throws (a
// thread that cannot start, a path the file system refuses, a format that
// cannot be written, memory that cannot be had) into the call's error value,
// so a caller sees a failure it can report, never an abort.
#pragma once

#include <mirrowpine_manifest/distribution/error.hpp>

#include <expected>
#include <utility>

namespace mirrowpine_manifest::tool {

// The error for the exception being handled (call from a catch block).
distribution::Error error_of_current_exception();

template <class Call>
auto guarded(Call&& call) -> decltype(std::forward<Call>(call)()) {
  try {
    return std::forward<Call>(call)();
  } catch (...) {
    return std::unexpected(error_of_current_exception());
  }
}

}  // namespace mirrowpine_manifest::tool
