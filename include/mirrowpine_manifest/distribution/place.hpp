// What a place string names, told from its text alone, as every call of the
// library that takes a place reads it: a distribution folder or a file on
// this machine, an HTTP origin, a distribution in object storage, or a URL
// of a scheme the library does not read, which is refused and never taken
// as the name of a folder.
//
// Thread safety: place_kind() keeps no state; calls may run at once.
#pragma once

#include <string_view>

namespace mirrowpine_manifest::distribution {

enum class PlaceKind {
  local,        // a path on this machine: a folder, or a file where a call takes one
  http,         // an http:// or https:// base URL
  s3,           // s3://BUCKET/PREFIX
  unsupported,  // a URL of any other scheme ("gs://...", "ftp://...")
};

PlaceKind place_kind(std::string_view place);

}  // namespace mirrowpine_manifest::distribution
