// Writing into descriptors that a caller opened beneath a folder, for
// writers that batch their durability (one syncfs for many files) instead of
// an fsync per file as TempFile does.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/tool_error.hpp"
#include "io/file_reading.hpp"

namespace mirrowpine_manifest::tool {

// Writes all of `bytes` to `fd`; `name` names the file in messages.
Result<void> write_fully(int fd, std::span<const std::uint8_t> bytes, std::string_view name);

// Starts writing the pages of the file open as `fd` to the disk, without
// waiting for them, so that a sync later has little left to wait for.  Only
// a head start: it makes nothing durable, and a write-out failure is left
// for that sync to report (the kernel keeps it for the sync).
void start_writeback(int fd);

// Copies the regular file `from` (a path the user named, or one found in a
// tree the user named; see open_user_file) into `to`, hashing what it
// copies.  Nothing is synced.
Result<FileDigest> copy_hashing(const std::filesystem::path& from, LastLink last_link, int to,
                                std::string_view to_name);

}  // namespace mirrowpine_manifest::tool
