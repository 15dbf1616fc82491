// Internal errors as public ones.
#include "base/public_error.hpp"

#include <exception>
#include <new>
#include <string>

#include "base/no_throw.hpp"
#include "base/text.hpp"

namespace mirrowpine_manifest {

std::string_view distribution::to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::invalid_argument: return "invalid_argument";
    case ErrorKind::bad_input: return "bad_input";
    case ErrorKind::not_found: return "not_found";
    case ErrorKind::write_failed: return "write_failed";
    case ErrorKind::busy: return "busy";
    case ErrorKind::stopped: return "stopped";
    case ErrorKind::unreachable: return "unreachable";
  }
  return "bad_input";
}

std::string distribution::printable(std::string_view text) { return tool::escaped(text); }

distribution::Error tool::to_public(const ToolError& error, std::string subject) {
  using distribution::ErrorKind;
  ErrorKind kind = ErrorKind::bad_input;
  switch (error.exit_code) {
    case EXIT_USAGE: kind = ErrorKind::invalid_argument; break;
    case EXIT_PROBLEMS: kind = ErrorKind::not_found; break;
    case EXIT_WRITE_FAILED:
    case EXIT_OUTPUT_FAILED: kind = ErrorKind::write_failed; break;
    case EXIT_BUSY: kind = ErrorKind::busy; break;
    case EXIT_STOPPED: kind = ErrorKind::stopped; break;
    default: break;
  }
  if (error.unreachable && kind == ErrorKind::bad_input) kind = ErrorKind::unreachable;
  return {kind, std::move(subject), error.message, error.options};
}

tool::ToolError tool::tool_error_of_current_exception() {
  // Sizes come from documents: a distribution too large for this machine's
  // memory is refused like any other input it cannot take.
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return {tool::EXIT_BAD_INPUT, "out of memory"};
  } catch (const std::exception& error) {
    return {tool::EXIT_BAD_INPUT, std::string("unexpected failure: ") + error.what()};
  } catch (...) {
    return {tool::EXIT_BAD_INPUT, "unexpected failure"};
  }
}

distribution::Error tool::error_of_current_exception() {
  return to_public(tool_error_of_current_exception());
}

}  // namespace mirrowpine_manifest
