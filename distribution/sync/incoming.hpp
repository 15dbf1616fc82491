// What sync reads from the origin before it writes anything, shared by sync,
// plan_sync and the file cache so that all of them admit exactly the same distribution: the
// keys to trust (the caller's, else those the mirror's state
// records), the manifest admitted under them (its signature, and no
// rollback past the manifest the state accepted last), and the reader of
// the new distribution with its catalogs pinned by that signature.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include "trust/signature.hpp"
#include <string_view>
#include <vector>

#include "base/tool_error.hpp"
#include "io/folder.hpp"
#include "model/listing.hpp"
#include "places/origin.hpp"
#include "trust/sync_state.hpp"
#include "trust/trust.hpp"

namespace mirrowpine_manifest::tool {

// The new manifest and, when keys are trusted, the signature that admits it.
// The manifest's bytes are shared with the reader of the new distribution
// (incoming_reader), whose version-1 entries view them.
struct FetchedManifest {
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  std::optional<std::vector<std::uint8_t>> signature;
  std::optional<Admission> accepted;
};

// DEST names the mirror's folder: an empty one or a URL is refused (exit 2)
// before anything is created.  (sync sends an s3:// DEST to the store push
// before it gets here.)
Result<void> check_dest_name(std::string_view dest);

// The mirror's trust state (none when reset or absent) and the keys to use.
struct MirrorTrust {
  std::optional<TrustState> state;
  TrustedKeys trusted;
};

// The trust for a sync into `dest` (none: a DEST that does not exist yet,
// which records nothing): what `settings` names, else what the mirror's
// state records (TrustedKeys::recorded).  With `reset`, the state is not
// read.
Result<MirrorTrust> mirror_trust(const TrustSettings& settings, bool reset, const Folder* dest);

// With trusted keys, the signature pins every document: from then on
// `origin` may serve them from any of its mirrors.  Without, they stay with
// its first origin.
void open_documents_to_mirrors(const Origin& origin, const MirrorTrust& trust);

// Fetches the manifest and its signature document and, with trusted keys,
// checks the signature (read first: the manifest is read under the size it
// pins) and, unless `allow_rollback`, that the manifest is not older than
// the one the state accepted last.
Result<FetchedManifest> admit_manifest(const DocumentSource& origin, const MirrorTrust& trust,
                                       bool allow_rollback);

// The reader of `fetched` (DistributionReader::from_text), whose catalogs
// come through `documents`, pinned when a signature admitted it.
Result<DistributionReader> incoming_reader(const DocumentSource& documents,
                                           const FetchedManifest& fetched);

// Records in `dest`'s state that `fetched` was admitted, before the
// manifest is placed: the new manifest under the root (or the keys) that
// admitted it and the expiry policy, or, with `reset` and no key, no state
// at all.
Result<void> update_trust_state(const Folder& dest, const FetchedManifest& fetched, bool reset);

}  // namespace mirrowpine_manifest::tool
