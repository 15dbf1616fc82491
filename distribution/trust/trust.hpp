// Trusting a distribution because of a key: the signature document beside
// the manifest (SIGNATURE_NAME) is checked against the exact manifest bytes
// that were read, the keys the user trusts and the clock.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include "trust/signature.hpp"
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/tool_error.hpp"
#include "model/listing.hpp"
#include "trust/sync_state.hpp"

namespace mirrowpine_manifest::tool {

// The public keys named by trusted_keys; an unreadable key is an error.
Result<std::vector<sign::PublicKey>> load_trusted_keys(const std::vector<std::string>& paths);

struct TrustedKeys {
  std::vector<sign::PublicKey> keys;
  bool recorded = false;  // taken from the mirror's state, not named by the caller
};

// The keys to check a mirror's manifest with: those named by trusted_keys,
// else those the mirror's state records, else none.  A state that records
// trust but not its keys is an error unless keys are named.
Result<TrustedKeys> keys_to_trust(const std::vector<std::string>& paths,
                                  const std::optional<TrustState>& state, const Folder& mirror);

// What to tell a person when `trusted` comes from the state of `mirror`
// ("trusting 1 key that DEST/.mirrowpine/sync-state records: ID"); empty
// when the caller named the keys.
std::string recorded_keys_notice(const TrustedKeys& trusted, const Folder& mirror);

// The generated_at text of either manifest version.
std::string_view generated_at_of(const AnyManifest& manifest);

// The signature document beside the manifest, or why it cannot be had.
Result<std::vector<std::uint8_t>> read_signature(const DocumentSource& source);

// Checks `signature` (none is a refusal of its own, which says why) against
// `bytes`, the bytes `manifest` was decoded from, and the catalogs it names,
// at the current time.
std::expected<sign::AcceptedSignature, sign::Refusal> check_trust(
    const Result<std::vector<std::uint8_t>>& signature, std::span<const std::uint8_t> bytes,
    const AnyManifest& manifest, std::span<const sign::PublicKey> trusted);

// The largest manifest an entry by a `trusted` key of `signature` signs:
// the cap to read the manifest under once its signature is read.  Or the
// refusal of a document that is missing, cannot be read (too large),
// is malformed or by no trusted key.
std::expected<std::uint64_t, sign::Refusal> pinned_manifest_size(
    const Result<std::vector<std::uint8_t>>& signature, std::span<const sign::PublicKey> trusted);

// The signature document to write at `place` before `new_manifest` replaces
// `live_manifest` (none: the place has no manifest yet): `new_document`
// with the entries of the place's own document that sign its live manifest
// (sign::overlapping_document), so that a client finds the pair matching
// at every instant of the swap and after a kill between the two writes.
std::vector<std::uint8_t> signature_to_place(const DocumentSource& place,
                                             const std::optional<std::vector<std::uint8_t>>& live_manifest,
                                             std::span<const std::uint8_t> new_document,
                                             std::span<const std::uint8_t> new_manifest);

// The catalogs an accepted signature pins, as DistributionReader::pin_catalogs
// takes them.
std::vector<DocumentFacts> catalog_pins(const sign::AcceptedSignature& accepted);

// A refusal as the error the commands report (exit code 3).
ToolError refusal_error(const DocumentSource& source, const sign::Refusal& refusal);

// Reads the manifest of `source` and, with `trusted` keys, checks its
// signature and pins its catalogs; `accepted` then receives the signature
// that admitted it.
Result<DistributionReader> read_trusted(const DocumentSource& source,
                                        std::span<const sign::PublicKey> trusted,
                                        std::optional<sign::AcceptedSignature>* accepted = nullptr);

}  // namespace mirrowpine_manifest::tool
