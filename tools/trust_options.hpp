// The trust options sync and verify share, as the library takes them: the
// keys, the root file's bytes and the grace past an expiry.
#pragma once

#include <mirrowpine_manifest/distribution/roots.hpp>

namespace mirrowpine_manifest::tool {

template <class Library, class Options>
distribution::Result<void> set_trust(Library& library, const Options& options) {
  library.trusted_keys.assign(options.trusted_keys.begin(), options.trusted_keys.end());
  if (options.trusted_root) {
    auto bytes = distribution::read_root_document(*options.trusted_root);
    if (!bytes) return std::unexpected(bytes.error());
    library.trusted_root = std::move(*bytes);
  }
  if (options.accept_expired) {
    auto grace = distribution::parse_duration_text(*options.accept_expired);
    if (!grace) return std::unexpected(grace.error());
    library.accept_expired = *grace;
  }
  return {};
}

}  // namespace mirrowpine_manifest::tool
