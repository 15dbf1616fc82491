// Relative URLs taken from manifests and catalogs, checked before they name
// anything under a distribution folder.
//
// A URL is accepted only when it is a plain relative path: not empty, not
// absolute, no NUL, no backslash, no empty segment and no "." or ".."
// segment.  Such a URL names something inside the folder; Folder
// (io/folder.hpp) keeps symbolic links from leading out of it.  URLs are used
// as literal paths: nothing is percent-decoded.
#pragma once

#include <string>
#include <string_view>

#include "base/tool_error.hpp"

namespace mirrowpine_manifest::tool {

// Why `url` is refused, or an empty string when it is acceptable.
std::string url_refusal(std::string_view url);

// Fails, naming the URL, the reason and `document` (the file the URL came
// from), when the URL is refused.
Result<void> check_url(std::string_view url, std::string_view document);

// The folder part of a relative URL: "a/b/c.bin" gives "a/b", "c.bin"
// gives "".
std::string parent_of(std::string_view relative);

}  // namespace mirrowpine_manifest::tool
