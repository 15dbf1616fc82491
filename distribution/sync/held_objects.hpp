// Objects a sync holds by their content across runs, in DEST's state folder:
//
//   .mirrowpine/partial/HEX-SIZE   the body of an object larger than
//                                  PARTIAL_BODY_MIN_BYTES as far as it came;
//                                  the next run asks the origin for the rest
//   .mirrowpine/verified/HEX-SIZE  a checked object that may not go to its
//                                  URL before the commit (a key-named URL
//                                  whose bytes changed); the next run takes
//                                  it from here instead of fetching it
//
// HEX is the digest the manifest gives the object (64 or 32 hex digits) and
// SIZE its size in decimal, so a run finds an object again by what its
// manifest says of it, whatever the URL.  Nothing here is taken on trust: a
// verified file is hashed again before it is used, and a partial body is
// checked whole, prefix included, once the rest has come.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/tool_error.hpp"
#include "io/folder.hpp"
#include "model/listing.hpp"

namespace mirrowpine_manifest::tool {

// Objects larger than this stream into the partial folder; smaller ones into
// a temporary file beside their URL, which a run that stops removes: their
// bodies are quick to fetch again.
inline constexpr std::uint64_t PARTIAL_BODY_MIN_BYTES = std::uint64_t{8} << 20;

// The name `object` is held under; none when its digest is not hex text of
// a digest's length (such an object is never held).
std::optional<std::string> held_name(const ObjectRef& object);

// Whether `name` has the shape held_name gives.
bool is_held_name(std::string_view name);

// Where `name` is kept while its body comes in, and once checked.
std::string partial_path(std::string_view name);
std::string verified_path(std::string_view name);

// Removes every regular file with a held name from both folders: once a
// sync has succeeded, every object of its manifest is at its URL and none
// of them is needed any more.  Anything else there (a link, a folder, a
// name of another shape) is left alone.  Returns the files removed.
Result<std::uint64_t> clear_held(const Folder& dest);

}  // namespace mirrowpine_manifest::tool
