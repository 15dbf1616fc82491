// One object of a file cache: the copy the cache holds when it hashes to the
// object's digest, else a fresh one fetched from the origin, checked, and
// renamed into place at the object's URL beneath the cache.
#pragma once

#include <mirrowpine_manifest/distribution/file_cache.hpp>

#include <filesystem>
#include <optional>

#include "io/folder.hpp"
#include "model/listing.hpp"
#include "places/origin.hpp"

namespace mirrowpine_manifest::tool {

// The cache's copy of `object` when it hashes to the object's digest.
// `root` is the cache folder's path, which the returned path starts with.
std::optional<distribution::CachedFile> held_object(const Folder& cache,
                                                    const std::filesystem::path& root,
                                                    const ObjectRef& object);

// held_object, else the object fetched from `origin` into the cache.
distribution::Result<distribution::CachedFile> cached_object(const Folder& cache,
                                                             const std::filesystem::path& root,
                                                             const Origin& origin,
                                                             const ObjectRef& object,
                                                             distribution::Observer* observer);

}  // namespace mirrowpine_manifest::tool
