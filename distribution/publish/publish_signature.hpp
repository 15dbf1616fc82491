// The signature document publish writes beside a new manifest: an entry by
// every signing key over the new manifest's bytes, and the entries of the
// live document that sign the live manifest, so that whichever of the two
// manifests a client fetches during the swap finds its signature.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include "trust/root.hpp"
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
  std::optional<sign::Root> root;      // the root the release is published under
  std::vector<std::uint8_t> root_bytes;  // its file's exact bytes
};

// Loads the signing keys, reads the signatures' lifetime (expires) and the
// root, whose release keys the signing keys must be.
Result<SigningSettings> signing_settings(const std::vector<std::string>& key_paths,
                                         const std::string& expires,
                                         const std::optional<std::filesystem::path>& root);

// A warning when the signing keys are fewer than the root's release
// threshold (the others sign on their machines, with the sign command); else
// empty.
std::string threshold_warning(const SigningSettings& settings);

// The chain of roots OUT serves once the release is placed: roots/1.json to
// roots/N.json for a root of version N, the earlier ones as OUT holds them.
// Refuses a chain that does not hold (a missing or malformed earlier root,
// a root not signed by the thresholds it needs, an expired newest root), a
// root N that OUT holds with other bytes (roots never change) or one newer
// than N, and, without a root, an OUT that serves roots.
Result<std::vector<PlannedDocument>> planned_roots(const Folder& out, const SigningSettings& settings);

// The bytes of the signature document for `manifest`, published in `out`
// with `catalogs` (every catalog it names), which the signatures pin.
Result<std::vector<std::uint8_t>> signature_document(const Folder& out,
                                                     std::span<const std::uint8_t> manifest,
                                                     std::string_view generated_at,
                                                     std::span<const PlannedDocument> catalogs,
                                                     const SigningSettings& settings);

}  // namespace mirrowpine_manifest::tool
