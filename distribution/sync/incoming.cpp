// Trust, manifest and reader of the distribution a sync takes in.
#include "sync/incoming.hpp"

#include <fmt/format.h>

#include <string>

#include "places/origin.hpp"

namespace mirrowpine_manifest::tool {

namespace {

// The size to read the manifest under: with trusted keys, the largest a
// trusted entry of the signature document (read first) pins, so that a
// hostile or endless manifest costs no more memory than the manifest a
// trusted key signed; or the refusal of the document.
Result<std::uint64_t> manifest_cap(const DocumentSource& source,
                                   const Result<std::vector<std::uint8_t>>& signature,
                                   const TrustedKeys& trusted) {
  if (!trusted.any()) return MAX_DOCUMENT_BYTES;
  auto pinned = pinned_manifest_size(&source, signature, trusted);
  if (!pinned) return std::unexpected(refusal_error(source, pinned.error()));
  return *pinned;
}

// Fetches the signature document, then the manifest, and with trusted keys
// checks the signature.  A pair that does not match (a publish landed
// between the two fetches, or a cache on the way holds one of them from an
// earlier release) is fetched once more, past every cache, before it is
// refused; so is a manifest larger than the document pins.
Result<FetchedManifest> fetch_manifest(const DocumentSource& origin, const TrustedKeys& trusted) {
  for (int attempt = 0;; ++attempt) {
    const DocumentSource& source = attempt == 0 ? origin : origin.uncached();
    auto signature = read_signature(source);
    // An origin that cannot be reached is that, not a refusal of its signature.
    if (!signature && signature.error().unreachable) return std::unexpected(signature.error());
    auto cap = manifest_cap(source, signature, trusted);
    if (!cap) return std::unexpected(cap.error());
    auto bytes = source.read_capped_document(MANIFEST_NAME, *cap);
    if (!bytes && *cap < MAX_DOCUMENT_BYTES && !bytes.error().missing) {
      if (attempt == 0) continue;
      bytes.error().message +=
          fmt::format(" (a trusted key signed a manifest of at most {} bytes)", *cap);
    }
    if (!bytes) return std::unexpected(bytes.error());
    FetchedManifest fetched;
    fetched.bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
    if (!trusted.any()) {
      // The mirror keeps the signature document as the origin has it.
      if (signature) fetched.signature = std::move(*signature);
      return fetched;
    }
    // Read as the incoming reader reads it, which for version 1 holds less
    // than the whole record; the check needs only the manifest's header.
    auto manifest = DistributionReader::from_text(origin, fetched.bytes);
    if (!manifest) return std::unexpected(manifest.error());
    auto accepted = check_trust(&source, signature, *fetched.bytes, manifest->manifest(), trusted);
    fetched.signature = std::move(*signature);  // manifest_cap refused a pair without one
    if (accepted) {
      fetched.accepted = std::move(*accepted);
      return fetched;
    }
    // Too few signatures is also what the previous manifest beside a new
    // document shows once the new root has revoked a key that signed it.
    const sign::RefusalKind kind = accepted.error().kind;
    const bool mismatch = kind == sign::RefusalKind::manifest_changed ||
                          kind == sign::RefusalKind::too_few_signatures;
    if (!mismatch || attempt == 1) return std::unexpected(refusal_error(origin, accepted.error()));
  }
}

}  // namespace

Result<void> check_dest_name(std::string_view dest) {
  if (dest.empty()) return fail(EXIT_USAGE, "DEST is empty: give the mirror's folder");
  if (looks_like_url(dest)) {
    return fail(EXIT_USAGE, fmt::format("DEST {} is a URL of a scheme sync cannot write: give "
                                        "the folder on this machine to mirror into, or an "
                                        "s3://BUCKET/PREFIX URL to push into",
                                        dest));
  }
  return {};
}

Result<MirrorTrust> mirror_trust(const TrustSettings& settings, bool reset, const Folder* dest) {
  MirrorTrust trust;
  if (dest == nullptr) {
    auto named = named_trust(settings);
    if (!named) return std::unexpected(named.error());
    trust.trusted = std::move(*named);
    return trust;
  }
  // The state is ignored when the user resets it on purpose.
  if (!reset) {
    auto state = read_trust_state(*dest);
    if (!state) return std::unexpected(state.error());
    trust.state = std::move(*state);
  }
  auto trusted = keys_to_trust(settings, trust.state, *dest);
  if (!trusted) return std::unexpected(trusted.error());
  trust.trusted = std::move(*trusted);
  return trust;
}

void open_documents_to_mirrors(const Origin& origin, const MirrorTrust& trust) {
  if (trust.trusted.any()) origin.documents_from_any_origin();
}

Result<FetchedManifest> admit_manifest(const DocumentSource& origin, const MirrorTrust& trust,
                                       bool allow_rollback) {
  const auto older = [&](const FetchedManifest& fetched) -> std::optional<sign::Refusal> {
    if (!fetched.accepted || allow_rollback || !trust.state) return std::nullopt;
    const sign::ManifestVersion candidate{fetched.accepted->signature.generated_at,
                                          fetched.accepted->signature.manifest_sha256};
    auto fresh = sign::check_rollback(trust.state->accepted, candidate);
    if (fresh) return std::nullopt;
    return fresh.error();
  };
  auto fetched = fetch_manifest(origin, trust.trusted);
  if (!fetched || !older(*fetched)) return fetched;
  // A cache on the way may still hold an earlier release: the manifest and
  // its signature once more past every cache before the refusal.
  fetched = fetch_manifest(origin.uncached(), trust.trusted);
  if (!fetched) return fetched;
  if (auto refusal = older(*fetched)) return std::unexpected(refusal_error(origin, *refusal));
  return fetched;
}

Result<DistributionReader> incoming_reader(const DocumentSource& documents,
                                           const FetchedManifest& fetched) {
  auto reader = DistributionReader::from_text(documents, fetched.bytes);
  if (reader && fetched.accepted) reader->pin_catalogs(catalog_pins(*fetched.accepted));
  return reader;
}

// What the state becomes as the new manifest is placed, before it is: the
// new manifest under the root or keys that admitted it, or no state when the
// user reset it and trusts no key.
Result<void> update_trust_state(const Folder& dest, const FetchedManifest& fetched, bool reset) {
  if (!fetched.accepted) {
    if (reset) return remove_trust_state(dest);
    return {};
  }
  const Admission& admission = *fetched.accepted;
  TrustState state;
  state.accepted = {admission.signature.generated_at, admission.signature.manifest_sha256};
  if (admission.root.version > 0)
    state.root = admission.root;
  else
    state.keys = sign::KeySet(admission.root.release).keys;
  state.grace = admission.grace;
  state.past_expiry = admission.past_expiry;
  return write_trust_state(dest, state);
}

}  // namespace mirrowpine_manifest::tool
