// Reading what a distribution or a file holds, to show it: a manifest's
// version, the manifest, and one namespace's catalog, each as the format
// library parses it.
//
// A place is one of:
//   - a distribution folder, an http:// or https:// base URL or an
//     s3://BUCKET/PREFIX location (place.hpp): its current manifest;
//   - any of those followed by @N: entry N of the history it keeps (N from
//     1, manifests/0000000N.json beneath it), with the catalogs of that entry;
//   - the path or URL of such an entry (DIST/manifests/00000003.json);
//   - any other file on this machine: the document it holds.
// A folder whose name ends in '@' and digits is given with a trailing '/'.
// Documents above 1 GiB are refused, and a remote place is read as sync
// reads it, with retries.
//
// Thread safety: the calls keep no state; calls may run at once.  The
// observer hears of retries, and of problems a catalog has that still
// leave it readable (notice()).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "mirrowpine_manifest/catalog.hpp"
#include "mirrowpine_manifest/distribution/error.hpp"
#include "mirrowpine_manifest/distribution/observer.hpp"
#include "mirrowpine_manifest/distribution/store_settings.hpp"
#include "mirrowpine_manifest/version_probe.hpp"

namespace mirrowpine_manifest::distribution {

struct ReadOptions {
  // Public key files.  With keys, a distribution's current manifest is
  // taken only under a valid signature by one of them, and a catalog only
  // with the size and SHA-256 that signature pins; a history entry or a
  // file, which no signature covers, is then refused (invalid_argument).
  std::vector<std::filesystem::path> trusted_keys{};
  int retries = 5;                    // further attempts per remote document
  std::chrono::seconds timeout{600};  // one attempt at one document
  StoreSettings store{};                // how an s3:// place is reached
};

// The version a manifest declares, whatever its value: a manifest of a
// version this library cannot read still has one.
Result<std::uint32_t> read_manifest_version(std::string_view place, const ReadOptions& options = {},
                                            Observer* observer = nullptr);

// The manifest, of version 1 or 2.
Result<AnyManifest> read_manifest(std::string_view place, const ReadOptions& options = {},
                                  Observer* observer = nullptr);

// The catalog of `namespace_`.  Of a distribution: found through the
// manifest (its catalog template), refused as not_found when the manifest
// lists no such namespace and as invalid_argument for a version-1 manifest,
// which has no catalogs; the entries are those a client finds (of repeated
// file ids, the last).  Of a file: the catalog it holds, as written, for
// the namespace it describes (a catalog does not name its namespace).
Result<NamespaceCatalog> read_catalog(std::string_view place, std::string_view namespace_,
                                      const ReadOptions& options = {},
                                      Observer* observer = nullptr);

}  // namespace mirrowpine_manifest::distribution
