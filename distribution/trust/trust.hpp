// Trusting a distribution because of a key: the signature document beside
// the manifest (SIGNATURE_NAME) is checked against the exact manifest bytes
// that were read, the keys the user trusts and the clock.
#pragma once

#include <chrono>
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
#include "trust/root.hpp"
#include "trust/sync_state.hpp"

namespace mirrowpine_manifest::tool {

// What the caller names to trust.
struct TrustSettings {
  std::vector<std::string> key_paths;     // public key files, one key each
  std::vector<std::string> key_pems;      // public keys as the bytes of KEY.pub files
  std::vector<std::uint8_t> root;         // a root document's bytes; empty: none
  std::string root_name = "the trusted root";  // where they came from, for messages
  std::chrono::seconds accept_expired{0};  // grace past expiry; zero: none

  bool names_trust() const { return !key_paths.empty() || !key_pems.empty() || !root.empty(); }
};

// The settings of callers that name keys alone.
TrustSettings key_settings(const std::vector<std::string>& key_paths);

// The settings a public options struct (sync, verify, the file cache) names:
// its trusted_keys, trusted_root and accept_expired.
template <typename Options>
TrustSettings trust_settings_of(const Options& options) {
  TrustSettings settings;
  for (const auto& key : options.trusted_keys) settings.key_paths.push_back(key.string());
  settings.root = options.trusted_root;
  settings.accept_expired = options.accept_expired;
  return settings;
}

// The public keys named by trusted_keys; an unreadable key is an error.
Result<std::vector<sign::PublicKey>> load_trusted_keys(const std::vector<std::string>& paths);

// The root in `bytes`, refused unless a threshold of its own root keys
// signed it; messages name `name`.
Result<sign::Root> load_trusted_root(std::span<const std::uint8_t> bytes, std::string_view name);

// What a manifest is checked against: the newest root accepted so far.
// Keys named one by one are a version-0 root of them (any one signs).
struct TrustedKeys {
  sign::Root root;
  bool recorded = false;          // taken from the mirror's state, not named by the caller
  std::chrono::seconds grace{0};  // accepted past a signature's or a root's expiry

  bool any() const { return !root.release.keys.empty(); }
};

// The trust the caller names; none when it names nothing.
Result<TrustedKeys> named_trust(const TrustSettings& settings);

// The trust to check a mirror's manifest with: what the caller names, else
// what the mirror's state records, else none; of a named root and a recorded
// one, the newer version.  A state that records trust but not its keys is an
// error unless keys are named.
Result<TrustedKeys> keys_to_trust(const TrustSettings& settings,
                                  const std::optional<TrustState>& state, const Folder& mirror);

// What to tell a person when `trusted` comes from the state of `mirror`
// ("trusting 1 key that DEST/.mirrowpine/sync-state records: ID"); empty
// when the caller named the keys.
std::string recorded_keys_notice(const TrustedKeys& trusted, const Folder& mirror);

// The generated_at text of either manifest version.
std::string_view generated_at_of(const AnyManifest& manifest);

// The signature document beside the manifest, or why it cannot be had.
Result<std::vector<std::uint8_t>> read_signature(const DocumentSource& source);

// A manifest admitted: the signature that admitted it and the root whose
// release keys signed it (the newest the origin lists, followed from the
// trusted one).
struct Admission {
  sign::AcceptedSignature signature;
  sign::Root root;
  std::chrono::seconds grace{0};  // the policy it was admitted under
  bool past_expiry = false;       // admitted only thanks to the grace
  std::vector<std::string> warnings;  // an expiry ahead, or passed within the grace
};

// Checks `signature` (none is a refusal of its own, which says why) against
// `bytes`, the bytes `manifest` was decoded from, and the catalogs it names,
// at the current time: first follows the roots the document lists from
// `trusted`, fetched from `roots` (none: a source that serves no roots, such
// as a cache's folder, where the trusted root must already be the newest),
// then counts the release signatures against the newest root's threshold.
std::expected<Admission, sign::Refusal> check_trust(
    const DocumentSource* roots, const Result<std::vector<std::uint8_t>>& signature,
    std::span<const std::uint8_t> bytes, const AnyManifest& manifest, const TrustedKeys& trusted);

// How far ahead of an expiry a warning is given.
inline constexpr std::chrono::seconds EXPIRY_WARNING = std::chrono::days{7};

// The largest manifest a genuine entry of `signature` by a release key of
// the root that judges it (followed from `trusted` as check_trust follows
// it, its roots fetched from `roots`) signs: the cap to read the manifest
// under once its signature is read.  Or the refusal of a document that is
// missing, cannot be read (too large), is malformed or by no trusted key.
std::expected<std::uint64_t, sign::Refusal> pinned_manifest_size(
    const DocumentSource* roots, const Result<std::vector<std::uint8_t>>& signature,
    const TrustedKeys& trusted);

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
std::vector<DocumentFacts> catalog_pins(const Admission& accepted);

// A refusal as the error the commands report (exit code 3).
ToolError refusal_error(const DocumentSource& source, const sign::Refusal& refusal);

// Reads the manifest of `source` and, with `trusted` keys, checks its
// signature and pins its catalogs; `accepted` then receives the admission.
Result<DistributionReader> read_trusted(const DocumentSource& source, const TrustedKeys& trusted,
                                        std::optional<Admission>* accepted = nullptr);

}  // namespace mirrowpine_manifest::tool
