// Root documents as files the publisher keeps: read with a size cap, and
// written through a temporary file that is synced and renamed into place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/tool_error.hpp"
#include "trust/root.hpp"

namespace mirrowpine_manifest::tool {

// The bytes of the root file at `path`, at most MAX_ROOT_DOCUMENT_BYTES.
Result<std::vector<std::uint8_t>> read_root_file(const std::filesystem::path& path);

// The root in the file at `path` (its signatures unchecked).
Result<sign::Root> load_root_file(const std::filesystem::path& path);

// Writes `root` to `path`, replacing what is there only with `replace`.
Result<void> write_root_file(const std::filesystem::path& path, const sign::Root& root,
                             bool replace);

}  // namespace mirrowpine_manifest::tool
