// Making many files or folders beneath a folder durable at once.
//
// An fsync writes one file's pages and inode and waits for the disk; a
// syncfs writes everything dirty on the file system and waits once.  A few
// paths get an fsync each, issued together so the disk serves them at once;
// many get one syncfs, which also waits for whatever other processes wrote
// to that file system.
#pragma once

#include <span>
#include <string>

#include "core/tool_error.hpp"
#include "io/folder.hpp"

namespace mirrowpine_manifest::tool {

// Makes the files and folders `paths` (relative to `folder`, "" for the
// folder itself) durable: their content and, for a folder, the names in it.
Result<void> make_durable(const Folder& folder, std::span<const std::string> paths);

}  // namespace mirrowpine_manifest::tool
