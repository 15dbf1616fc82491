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
                                   std::span<const sign::PublicKey> trusted) {
  if (trusted.empty()) return MAX_DOCUMENT_BYTES;
  auto pinned = pinned_manifest_size(signature, trusted);
  if (!pinned) return std::unexpected(refusal_error(source, pinned.error()));
  return *pinned;
}

// Fetches the signature document, then the manifest, and with trusted keys
// checks the signature.  A pair that does not match (a publish landed
// between the two fetches, or a cache on the way holds one of them from an
// earlier release) is fetched once more, past every cache, before it is
// refused; so is a manifest larger than the document pins.
Result<FetchedManifest> fetch_manifest(const DocumentSource& origin,
                                       std::span<const sign::PublicKey> trusted) {
  for (int attempt = 0;; ++attempt) {
    const DocumentSource& source = attempt == 0 ? origin : origin.uncached();
    auto signature = read_signature(source);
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
    if (trusted.empty()) {
      // The mirror keeps the signature document as the origin has it.
      if (signature) fetched.signature = std::move(*signature);
      return fetched;
    }
    // Read as the incoming reader reads it, which for version 1 holds less
    // than the whole record; the check needs only the manifest's header.
    auto manifest = DistributionReader::from_text(origin, fetched.bytes);
    if (!manifest) return std::unexpected(manifest.error());
    auto accepted = check_trust(signature, *fetched.bytes, manifest->manifest(), trusted);
    fetched.signature = std::move(*signature);  // manifest_cap refused a pair without one
    if (accepted) {
      fetched.accepted = std::move(*accepted);
      return fetched;
    }
    if (accepted.error().kind != sign::RefusalKind::manifest_changed || attempt == 1)
      return std::unexpected(refusal_error(origin, accepted.error()));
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

Result<MirrorTrust> mirror_trust(const std::vector<std::string>& key_paths, bool reset,
                                 const Folder* dest) {
  MirrorTrust trust;
  if (dest == nullptr) {
    auto keys = load_trusted_keys(key_paths);
    if (!keys) return std::unexpected(keys.error());
    trust.trusted.keys = std::move(*keys);
    return trust;
  }
  // The state is ignored when the user resets it on purpose.
  if (!reset) {
    auto state = read_trust_state(*dest);
    if (!state) return std::unexpected(state.error());
    trust.state = std::move(*state);
  }
  auto trusted = keys_to_trust(key_paths, trust.state, *dest);
  if (!trusted) return std::unexpected(trusted.error());
  trust.trusted = std::move(*trusted);
  return trust;
}

Result<FetchedManifest> admit_manifest(const DocumentSource& origin, const MirrorTrust& trust,
                                       bool allow_rollback) {
  const auto older = [&](const FetchedManifest& fetched) -> std::optional<sign::Refusal> {
    if (!fetched.accepted || allow_rollback || !trust.state) return std::nullopt;
    const sign::ManifestVersion candidate{fetched.accepted->generated_at,
                                          fetched.accepted->manifest_sha256};
    auto fresh = sign::check_rollback(trust.state->accepted, candidate);
    if (fresh) return std::nullopt;
    return fresh.error();
  };
  auto fetched = fetch_manifest(origin, trust.trusted.keys);
  if (!fetched || !older(*fetched)) return fetched;
  // A cache on the way may still hold an earlier release: the manifest and
  // its signature once more past every cache before the refusal.
  fetched = fetch_manifest(origin.uncached(), trust.trusted.keys);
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
// new manifest under the keys that admitted it, or no state when the user
// reset it and trusts no key.
Result<void> update_trust_state(const Folder& dest, const FetchedManifest& fetched,
                                std::span<const sign::PublicKey> trusted, bool reset) {
  if (!fetched.accepted) {
    if (reset) return remove_trust_state(dest);
    return {};
  }
  TrustState state;
  state.accepted = {fetched.accepted->generated_at, fetched.accepted->manifest_sha256};
  for (const sign::PublicKey& key : trusted) {
    auto copy = sign::PublicKey::from_raw(key.raw());
    if (!copy) return fail(EXIT_WRITE_FAILED, copy.error());
    state.keys.push_back(std::move(*copy));
  }
  return write_trust_state(dest, state);
}

}  // namespace mirrowpine_manifest::tool
