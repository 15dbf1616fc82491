// Exit codes of mirrowpine-manifest.  report() (output.hpp) gives an error's
// from its ErrorKind; the commands return the others.  The library's
// internals class their failures by the same enumeration
// (distribution/base/tool_error.hpp), which the tool's tests compare exit
// statuses with: the two stay the same.
#pragma once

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

}  // namespace mirrowpine_manifest::tool
