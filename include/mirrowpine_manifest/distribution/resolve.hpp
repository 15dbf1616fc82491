// Finding the object that holds one file of a distribution, through the
// manifest (version 1) or the namespace's catalog (version 2), without
// fetching the object itself.
//
// Thread safety: resolve() keeps no state; calls may run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mirrowpine_manifest/distribution/error.hpp"
#include "mirrowpine_manifest/distribution/observer.hpp"
#include "mirrowpine_manifest/distribution/store_settings.hpp"
#include "mirrowpine_manifest/shard_key.hpp"

namespace mirrowpine_manifest::distribution {

struct ResolvedFile {
  std::string url;       // the object's relative URL, checked
  std::string location;  // where it is: a path beneath the folder, or the full URL
  std::uint64_t size = 0;
  // Lowercase hex: all 64 characters, or the first 32 when the catalog
  // holds only the first 16 bytes of the digest (`truncated`).
  std::string sha256;
  bool truncated = false;
  std::optional<bool> in_boot_archive;  // known for version-1 manifests only
};

// `origin` is an http:// or https:// base URL, an s3:// location (reached
// as `store` says) or a distribution folder.  A namespace or file the
// distribution lacks is ErrorKind::not_found.  `observer` hears of retries.
Result<ResolvedFile> resolve(std::string_view origin, const ShardKey& file,
                             Observer* observer = nullptr, const StoreSettings& store = {});

}  // namespace mirrowpine_manifest::distribution
