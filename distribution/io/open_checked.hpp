// The one way the tool opens a file for reading: the type is decided before
// the file is opened, so only regular files are ever opened, and the file
// opened must be the one checked.  Shared by open_user_file and Folder.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "io/file_reading.hpp"

namespace mirrowpine_manifest::tool {

// Calls inspect(st), which fills `st` for what open would open without
// opening it (false with errno set when it cannot), then open(flags) for
// reading, which returns a descriptor or -1 with errno set.  `name` is the
// file's name in messages.
Result<ReadFile> open_checked(const std::function<bool(struct stat& st)>& inspect,
                              const std::function<int(int flags)>& open, std::string name);

// An inspect for open_checked that stats an O_PATH handle from open(flags).
std::function<bool(struct stat& st)> inspect_by_handle(const std::function<int(int flags)>& open);

// How a failed open is worded: links refused by the resolution beneath a
// folder (EXDEV, ELOOP) say so; anything else is "cannot open: ...".
std::string open_failure_text(int error);

}  // namespace mirrowpine_manifest::tool
