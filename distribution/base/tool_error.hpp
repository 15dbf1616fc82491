// The error value the library's internals return.  Its class of failure is
// the exit code the tool gives it (tools/exit_code.hpp, the same enumeration,
// which the tests of the tool compare with from here); to_public()
// (public_error.hpp) turns it into the public ErrorKind.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace mirrowpine_manifest::tool {

enum ExitCode : int {
  EXIT_OK = 0,
  EXIT_PROBLEMS = 1,       // verify found problems; resolve found no such file; diff --exit-code
                           // found differences
  EXIT_USAGE = 2,          // bad command line or environment
  EXIT_BAD_INPUT = 3,      // a file, document, URL or signature could not be read or is refused
  EXIT_WRITE_FAILED = 4,   // OUT, DEST or a key file could not be written; it keeps its state
  EXIT_OUTPUT_FAILED = 5,  // standard output or standard error could not be written
  EXIT_BUSY = 6,           // another publish, prune or sync holds the folder's lock
  EXIT_STOPPED = 130       // stopped on request; the tool exits with 128 + the signal's number
};

// One failure, already worded for the user: it names the file it concerns.
// The message is plain text; it is escaped when printed.  `missing` tells
// the failure to find what was named (no such file, HTTP 404 or 410, an
// object store's NoSuchKey) from any other, for reports that sort problems
// by kind.  `options` are the names, as the public options structs spell
// them, of the options the way past it turns on; the message speaks of them
// plainly.  `unreachable` tells that no origin could be reached at all
// (no connection to any of them), so a client may fall back on what it holds.
struct ToolError {
  int exit_code = EXIT_BAD_INPUT;
  std::string message;
  bool missing = false;
  std::vector<std::string> options{};
  bool unreachable = false;
};

template <class T>
using Result = std::expected<T, ToolError>;

inline std::unexpected<ToolError> fail(int exit_code, std::string message,
                                       std::vector<std::string> options = {}) {
  return std::unexpected(ToolError{exit_code, std::move(message), false, std::move(options)});
}

}  // namespace mirrowpine_manifest::tool
