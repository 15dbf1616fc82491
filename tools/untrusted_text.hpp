// Text from documents, file names and the command line: checking it and
// making it safe to print in a message.
#pragma once

#include <string>
#include <string_view>

namespace mirrowpine_manifest::tool {

// `text` unchanged when it is non-empty printable ASCII without spaces or
// quotes; otherwise in double quotes, with control characters, quotes and
// bytes that are not printable ASCII written as \xNN escapes (so a NUL, a
// newline or a terminal escape in a hostile URL cannot disturb the output).
std::string printable(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF), as every text in a JSON document must be.
bool is_valid_utf8(std::string_view text);

}  // namespace mirrowpine_manifest::tool
