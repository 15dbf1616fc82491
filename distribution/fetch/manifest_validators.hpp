// The validators (ETag, Last-Modified) an origin gave with the manifest a
// file cache holds, kept in the cache's state folder with the manifest's
// digest, so that a refresh asks for the manifest conditionally and an
// unchanged one costs a 304 answer without a body.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/tool_error.hpp"
#include "io/folder.hpp"
#include "transfer/fetcher.hpp"

namespace mirrowpine_manifest::tool {

inline constexpr std::string_view VALIDATORS_FILE = ".mirrowpine/manifest-validators";

// The validators recorded for `manifest`, the bytes the cache holds; empty
// ones when none are recorded, or recorded for other bytes, or unfit for a
// request header.
transfer::Conditional read_validators(const Folder& cache, std::span<const std::uint8_t> manifest);

// Records the validators of `conditional` for `manifest`, replacing the
// file; with none, removes it.
Result<void> write_validators(const Folder& cache, std::span<const std::uint8_t> manifest,
                              const transfer::Conditional& conditional);

}  // namespace mirrowpine_manifest::tool
