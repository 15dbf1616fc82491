// Signing a manifest's bytes and checking a signature document against the
// manifest it was fetched with, the keys the client trusts and the clock;
// the rollback rule between the last accepted manifest and a new one.
// Pure functions: bytes, keys and instants in, std::expected out.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trust/ed25519_key.hpp"
#include "trust/signature_document.hpp"
#include "trust/timestamp.hpp"

namespace mirrowpine_manifest::sign {

// How many keys one publish may sign with; a document holds at most twice
// as many entries, the new ones and those carried over from the live manifest.
inline constexpr std::size_t MAX_SIGNING_KEYS = MAX_SIGNATURES / 2;
inline constexpr std::chrono::seconds DEFAULT_CLOCK_SKEW = std::chrono::minutes{5};
inline constexpr std::chrono::seconds DEFAULT_SIGNATURE_LIFETIME = std::chrono::days{30};

struct SigningRequest {
  std::span<const std::uint8_t> manifest;  // the exact bytes publish writes
  std::string_view generated_at;           // the manifest's own generated_at
  Instant expires;                         // after generated_at
  std::vector<CatalogPin> catalogs = {};   // every catalog the manifest names, any order
};

// One form-2 entry per key, in the order given, pinning the catalogs.
// Refuses: no key, more than MAX_SIGNING_KEYS, the same key twice, a
// generated_at that is not a timestamp, an expiry not after generated_at,
// more than MAX_PINNED_CATALOGS catalogs, a catalog URL given twice, empty,
// longer than MAX_PINNED_URL_BYTES or not UTF-8.
std::expected<std::vector<SignatureEntry>, std::string> sign_manifest(
    const SigningRequest& request, std::span<const PrivateKey> keys);

// The entries of the document now published (`live_document`) that sign the
// manifest now published (`live_manifest`), at most MAX_SIGNING_KEYS of them.
// Publish writes them beside the new entries, so that whichever manifest a
// client fetches during the swap finds its signature.  None when the live
// document is unreadable or the live manifest is the one being published;
// form-1 entries are not carried, a form-2 document having no place for them.
std::vector<SignatureEntry> entries_to_carry_over(std::span<const std::uint8_t> live_document,
                                                  std::span<const std::uint8_t> live_manifest,
                                                  std::span<const std::uint8_t> new_manifest);

// The signature document to place before `new_manifest` replaces
// `live_manifest` at a place whose document is `live_document`: the new
// document with, added, the entries of the live one that sign the live
// manifest (entries_to_carry_over), so that the document beside either
// manifest signs it at every instant of the swap.  The entries signing the
// new manifest come first, then the carried ones, then the new document's
// others while there is room (MAX_SIGNATURES).  The new document's exact
// bytes when nothing needs carrying (or it holds those entries already), and
// when it is not a form-2 document that could take them.  Whatever made
// the new release (a fresh folder, an origin, a place several releases
// behind), the next release drops the carried entries again.
std::vector<std::uint8_t> overlapping_document(std::span<const std::uint8_t> new_document,
                                               std::span<const std::uint8_t> live_document,
                                               std::span<const std::uint8_t> live_manifest,
                                               std::span<const std::uint8_t> new_manifest);

// Why a manifest is refused.  From untrusted_key on, the kinds follow the
// order in which an entry is checked: a later kind means an entry got further.
enum class RefusalKind {
  missing,              // no signature document
  unreadable,           // a signature document that could not be had (too large, failing)
  malformed,            // the document is not a valid signature document
  untrusted_key,        // no entry is by a trusted key
  bad_signature,        // an entry by a trusted key does not verify
  manifest_changed,     // genuine signature, but over other manifest bytes
  wrong_generated_at,   // genuine signature, but its generated_at is not the manifest's
  downgrade,            // a form-1 signature, which pins no catalog, on a version-2 manifest
  catalogs_unpinned,    // the pinned catalogs are not exactly those the manifest names
  expired,              // genuine, matching, but past its expiry plus the clock skew
  rollback,             // older than the manifest accepted last time
  too_few_signatures,   // valid entries, but by fewer distinct keys than the threshold
  // The chain of roots the origin lists beside the signature document:
  root_malformed,       // a listed root cannot be fetched or read, or the listing is bad
  root_gap,             // the listing skips a version
  root_version,         // roots/N.json holds another version than N
  root_unsigned,        // a root signed by fewer keys than its own or its predecessor's threshold
  root_expired,         // the newest root is past its expiry
  root_rollback,        // the origin lists fewer roots than the client accepted
};

// Why a manifest is refused; `message` is worded for the user and holds no
// text from the hostile document other than validated hex and timestamps.
struct Refusal {
  RefusalKind kind;
  std::string message;
};

// A refusal as the error value of a check.
inline std::unexpected<Refusal> refuse(RefusalKind kind, std::string message) {
  return std::unexpected(Refusal{kind, std::move(message)});
}

struct AcceptedSignature {
  std::string key_id;                // the first key that passed
  std::string manifest_sha256;
  Instant generated_at;
  Instant expires;                   // the earliest expiry of the entries that count
  std::vector<CatalogPin> catalogs;  // ascending by URL: those the manifest names
  std::vector<std::string> key_ids;  // every distinct trusted key whose entry passed
};

struct SignatureCheck {
  // The signature document's bytes, or nullopt when the mirror has none.
  std::optional<std::span<const std::uint8_t>> document;
  std::span<const std::uint8_t> manifest;
  std::string_view manifest_generated_at;  // as the manifest states it
  // Version 2: the URLs of the catalogs the manifest makes a client read,
  // ascending, each once.  Version 1 names none.
  std::uint32_t manifest_version = 1;
  std::span<const std::string> catalog_urls = {};
  std::span<const PublicKey> trusted;
  std::size_t threshold = 1;               // distinct trusted keys that must sign
  Instant now;
  std::chrono::seconds clock_skew = DEFAULT_CLOCK_SKEW;
  // How long past its expiry (and the clock skew) a signature is still
  // accepted, on purpose: a device that was offline.  Zero by default.
  std::chrono::seconds grace{0};
};

// Accepts the manifest when entries by `threshold` distinct trusted keys
// each verify, cover exactly these manifest bytes and this generated_at, pin
// exactly the catalogs the manifest names (for version 2, in form 2 only),
// and have not expired (an expiry up to clock_skew plus grace in the past
// still passes); two entries by one key count once.  With fewer, a
// too_few_signatures refusal when some passed; else the refusal of the
// entry that got furthest through those steps, so a
// manifest_changed refusal means a trusted key did sign some other manifest:
// a client that fetched the pair during a publish fetches both again.
std::expected<AcceptedSignature, Refusal> check_signature(const SignatureCheck& check);

// The largest manifest an entry of `document` by a `trusted` key signs
// (its signature verified), so that the manifest can be read under that cap
// once the document is read; or the refusal (missing, malformed,
// untrusted_key, bad_signature) check_signature gives whatever the manifest.
std::expected<std::uint64_t, Refusal> pinned_manifest_size(
    std::optional<std::span<const std::uint8_t>> document, std::span<const PublicKey> trusted);

// A manifest as the rollback rule sees it.
struct ManifestVersion {
  Instant generated_at;
  std::string manifest_sha256;
};

// Refuses (kind rollback) a candidate older than the last accepted manifest,
// or as old but with other content.  Accepts anything when nothing was
// accepted before, and the very same manifest again.
std::expected<void, Refusal> check_rollback(const std::optional<ManifestVersion>& last_accepted,
                                            const ManifestVersion& candidate);

}  // namespace mirrowpine_manifest::sign
