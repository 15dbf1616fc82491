// The signature document publish writes beside a new manifest: an entry by
// every signing key over the new manifest's bytes, and the entries of the
// live document that sign the live manifest, so that whichever of the two
// manifests a client fetches during the swap finds its signature.
#pragma once

#include <chrono>
#include <cstdint>
#include "trust/ed25519_key.hpp"
#include <span>
#include <string>
#include <vector>

#include "base/tool_error.hpp"
#include "io/folder.hpp"
#include "publish/publish_plan.hpp"

namespace mirrowpine_manifest::tool {

struct SigningSettings {
  std::vector<sign::PrivateKey> keys;  // none: publish signs nothing
  std::chrono::seconds lifetime{};     // the signatures expire this long after now
};

// Loads the signing keys and reads the signatures' lifetime (expires).
Result<SigningSettings> signing_settings(const std::vector<std::string>& key_paths,
                                         const std::string& expires);

// The bytes of the signature document for `manifest`, published in `out`
// with `catalogs` (every catalog it names), which the signatures pin.
Result<std::vector<std::uint8_t>> signature_document(const Folder& out,
                                                     std::span<const std::uint8_t> manifest,
                                                     std::string_view generated_at,
                                                     std::span<const PlannedDocument> catalogs,
                                                     const SigningSettings& settings);

}  // namespace mirrowpine_manifest::tool
