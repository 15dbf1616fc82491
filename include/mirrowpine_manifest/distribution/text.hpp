// Text from a distribution (names, keys, messages that quote a document)
// written into JSON for a script.  For a terminal, see printable() in
// error.hpp.
#pragma once

#include <string>
#include <string_view>

namespace mirrowpine_manifest::distribution {

// `text` as a JSON string, quotes included: quote, backslash and control
// characters escaped (\n, \t, ... or \u00XX), DEL as \u007f.  JSON cannot
// carry invalid UTF-8, so each byte that is not part of a well-formed UTF-8
// sequence becomes U+FFFD; valid text round-trips exactly.
std::string json_string(std::string_view text);

}  // namespace mirrowpine_manifest::distribution
