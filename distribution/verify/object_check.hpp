// Reading the objects of a distribution only to learn their size and
// SHA-256, as verify does: from a folder, each file is hashed only when its
// size is the expected one; from an HTTP origin, each body is fetched
// (parallel transfers, retries) and hashed as it streams in, and nothing of
// it is kept.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/tool_error.hpp"
#include "io/file_reading.hpp"
#include "places/origin.hpp"

namespace mirrowpine_manifest::tool {

struct ObjectCheck {
  std::string url;             // relative to the distribution
  std::uint64_t size = 0;      // the size the documents give
  Result<FileDigest> found = FileDigest{};  // filled in: what was read, or why it could not be
};

// Fills in `found` of every object.  A failure of one object (missing, an
// error status, a body cut off or longer than its size on every attempt) is
// that object's result; the whole check fails only when it cannot go on.
// The digest is of what the origin served: a bad copy is reported, not
// fetched again, since it is what a client would be served too.
Result<void> check_objects(const Origin& origin, std::span<ObjectCheck> objects);

}  // namespace mirrowpine_manifest::tool
