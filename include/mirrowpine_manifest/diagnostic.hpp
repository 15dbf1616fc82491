// Diagnostic text forms.
//
// Every record and error of the library has a `to_string()` member that gives
// its name followed by its members, for messages and test output.  It is not a
// document format.  This header makes all of them printable with `<<`.
#pragma once

#include <concepts>
#include <ostream>
#include <string>

namespace mirrowpine_manifest {

template <class T>
concept HasDiagnosticText = requires(const T& value) {
  { value.to_string() } -> std::convertible_to<std::string>;
};

template <HasDiagnosticText T>
std::ostream& operator<<(std::ostream& out, const T& value) {
  return out << value.to_string();
}

}  // namespace mirrowpine_manifest
