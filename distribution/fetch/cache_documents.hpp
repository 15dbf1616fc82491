// The documents of a file cache: placing a newly admitted manifest (with its
// signature and the cache's trust state) in the safe order, and finding one
// file's object through the manifest and, for version 2, the namespace's
// catalog, read from the cache or fetched into it.
#pragma once

#include <mirrowpine_manifest/distribution/error.hpp>
#include <mirrowpine_manifest/shard_key.hpp>
#include <optional>
#include <span>
#include <vector>

#include "io/folder.hpp"
#include "model/listing.hpp"
#include "sync/incoming.hpp"
#include "trust/signature.hpp"

namespace mirrowpine_manifest::tool {

// Makes `fetched` the cache's manifest.  The catalogs of the manifest held
// before (`held`) go first, unless a trusted signature pins the same bytes
// for them, so that no catalog outlives the manifest it came with; then the
// trust state, the signature, and the manifest last.
Result<void> place_manifest(const Folder& cache, const std::optional<std::vector<std::uint8_t>>& held,
                            const FetchedManifest& fetched);

// The object of `file` in the distribution of `manifest`.  A catalog is
// taken from the cache when it holds one (checked against its pin when
// `accepted` is given), else fetched from `origin` and kept in the cache once
// it decodes; a cached catalog that fails is fetched again.
distribution::Result<ObjectRef> look_up(const Folder& cache, const DocumentSource& origin,
                                        const std::vector<std::uint8_t>& manifest,
                                        const std::optional<Admission>& accepted,
                                        const ShardKey& file);

}  // namespace mirrowpine_manifest::tool
