// Everything the tool prints goes through here, so that every line a person
// reads is escaped and every write is checked.
//
// Standard output is buffered and written with write(2); standard error is
// written at once (standard output first, so the two keep their order on a
// terminal).  A write that fails marks its stream as failed and later writes
// to it are dropped; finish() turns that into EXIT_OUTPUT_FAILED.  SIGPIPE
// must be ignored (main does), so a closed pipe shows as EPIPE: it also
// fails the run, without a message.  All functions are safe to call from
// several threads.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include <mirrowpine_manifest/distribution/error.hpp>

#include "exit_code.hpp"

namespace mirrowpine_manifest::tool::output {

// `text`, escaped (see distribution::printable()), and a newline on standard output.
void line(std::string_view text);
// `text`, escaped, and a newline on standard error.
void error_line(std::string_view text);
// Each line of `text` (such as help text) as line() or error_line() prints it.
void lines(std::string_view text);
void error_lines(std::string_view text);
// `json` and a newline on standard output, unescaped: the caller built it
// with JSON escapes (distribution::json_string), so it holds no raw control character.
void json_line(std::string_view json);
// The same without the newline: a part of a JSON document written as it goes.
void json_text(std::string_view json);
// Text the tool itself made (a generated man page or script) on standard
// output, as it is.
void verbatim(std::string_view text);
// Terminal control on standard error (the progress bar's carriage return and
// line clearing), written as it is.  Only for text the tool itself made.
void terminal_control(std::string_view text);
// One JSON line on standard error (an error under --json), as it is: JSON
// text escapes what a terminal must not see.
void error_json_line(std::string_view json);

template <class... Args>
void print(fmt::format_string<Args...> format, Args&&... args) {
  line(fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void print_error(fmt::format_string<Args...> format, Args&&... args) {
  error_line(fmt::format(format, std::forward<Args>(args)...));
}

// Flushes standard output and returns `exit_code` when everything printed
// reached its destination, else EXIT_OUTPUT_FAILED (after a message on
// standard error when standard output failed for another reason than a
// closed pipe and standard error still works).
int finish(int exit_code);

}  // namespace mirrowpine_manifest::tool::output

namespace mirrowpine_manifest::tool {

// A failure the tool finds itself, such as a bad option value: in the form
// of the library's errors, so that report() gives it its exit code.
inline distribution::Error usage_error(std::string message) {
  return {distribution::ErrorKind::invalid_argument, {}, std::move(message)};
}
// Prints the error on standard error, the flags of the options it turns on
// after the message, and returns the exit code of its kind.  Under --json
// or --json-lines (RunSettings::json_errors) the error is one JSON line:
// {"error":{"kind":...,"exit_code":...,"message":...,"subject":...,"options":[...]}}.
int report(const distribution::Error& error);
// The line a command prints when it waits for another process's lock or
// lease (Observer::waiting): what it waits for, whom, and how to stop.
void print_waiting(std::string_view held, std::string_view holder);
// The same for an operation that may find its folder or store held by
// another process: without --wait (`wait` false), a busy error adds that
// --wait waits for the holder.
int report(const distribution::Error& error, bool wait);

}  // namespace mirrowpine_manifest::tool
