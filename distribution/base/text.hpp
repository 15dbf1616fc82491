// The text rules of the tool's output: how text from outside (documents,
// file names, the command line) is shown to a person, and how it is written
// into JSON for a script.  The public API gives them as printable()
// (distribution/error.hpp) and json_string() (distribution/text.hpp).
#pragma once

#include <string>
#include <string_view>

namespace mirrowpine_manifest::tool {

// `text` as it may reach a terminal: printable UTF-8 passes unchanged; each
// byte of a control character (C0, DEL, C1), of invalid UTF-8 and of a
// character that reorders or breaks lines (U+200E/F, U+2028/9, U+202A-E,
// U+2066-9) is written as \xNN (lowercase hex), and a backslash as \\.  The
// result is one line that shows every byte it stands for.  Cannot fail.
std::string escaped(std::string_view text);

// `text` as a JSON string, quotes included: quote, backslash and control
// characters escaped (\n, \t, ... or \u00XX), DEL as \u007f.  JSON cannot
// carry invalid UTF-8, so each byte that is not part of a well-formed UTF-8
// sequence becomes U+FFFD; valid text round-trips exactly.
std::string json_string(std::string_view text);

}  // namespace mirrowpine_manifest::tool
