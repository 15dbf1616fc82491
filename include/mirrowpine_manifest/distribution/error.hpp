// The error every operation of the distribution library returns: what kind
// of failure it was, the file or URL it concerns, and a message worded for a
// person.  Operations return Result<T>; none of them throws for bad input or
// prints anything.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace mirrowpine_manifest::distribution {

enum class ErrorKind {
  invalid_argument,  // the caller's options: an origin of an unknown scheme, a bad key file
  bad_input,         // a document, file or response that cannot be read or is refused
  not_found,         // the distribution holds no such namespace or file
  write_failed,      // the local folder could not be written; it keeps its previous state
  busy,              // another process holds the folder's lock
  stopped,           // the stop token was triggered; the folder is as a kill leaves it
  unreachable,       // no origin could be reached at all (no name, no connection)
};

// The kind's name, as in the enumeration ("bad_input").
std::string_view to_string(ErrorKind kind);

struct Error {
  ErrorKind kind = ErrorKind::bad_input;
  // The file, folder or URL the failure concerns, when one is known.
  std::string subject;
  // Plain text for a person; it names the subject.  Text from a document
  // or a file name may appear in it: pass it through printable() before it
  // reaches a terminal.
  std::string message;
  // The options of the call that the way past the failure turns on, by
  // their names in its options struct ("allow_empty"; "signing_keys" and
  // "remove_signature"); the message speaks of them plainly.  A program can
  // point its user at its own controls for them.
  std::vector<std::string> options{};
};

// `text` safe for a terminal, on one line: printable UTF-8 as it is, each
// byte of a control character, of invalid UTF-8 or of a character that
// reorders or breaks lines as \xNN, a backslash as \\.
std::string printable(std::string_view text);

template <class T>
using Result = std::expected<T, Error>;

}  // namespace mirrowpine_manifest::distribution
