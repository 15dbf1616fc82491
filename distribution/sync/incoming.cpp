// Trust, manifest and reader of the distribution a sync takes in.
#include "sync/incoming.hpp"

#include <fmt/format.h>

#include <string>

#include "places/origin.hpp"

namespace mirrowpine_manifest::tool {

namespace {

// Fetches the manifest and, with trusted keys, checks its signature.  A
// pair that does not match (a publish landed between the two fetches, or a
// cache on the way holds one of them from an earlier release) is fetched
// once more, past every cache, before it is refused.
Result<FetchedManifest> fetch_manifest(const DocumentSource& origin,
                                       std::span<const sign::PublicKey> trusted,
                                       std::optional<std::vector<std::uint8_t>> first) {
  for (int attempt = 0;; ++attempt) {
    const DocumentSource& source = attempt == 0 ? origin : origin.uncached();
    FetchedManifest fetched;
    if (first) {
      fetched.bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(*first));
      first.reset();
    } else {
      auto bytes = source.read_document(MANIFEST_NAME);
      if (!bytes) return std::unexpected(bytes.error());
      fetched.bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
    }
    // The mirror keeps the signature document as the origin has it, checked
    // or not.
    auto signature = read_signature(source);
    if (trusted.empty()) {
      if (signature) fetched.signature = std::move(*signature);
      return fetched;
    }
    // Read as the incoming reader reads it, which for version 1 holds less
    // than the whole record; the check needs only the manifest's header.
    auto manifest = DistributionReader::from_text(origin, fetched.bytes);
    if (!manifest) return std::unexpected(manifest.error());
    auto accepted = check_trust(signature, *fetched.bytes, manifest->manifest(), trusted);
    if (signature) fetched.signature = std::move(*signature);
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

void open_documents_to_mirrors(const Origin& origin, const MirrorTrust& trust) {
  if (!trust.trusted.keys.empty()) origin.documents_from_any_origin();
}

Result<FetchedManifest> admit_manifest(const DocumentSource& origin, const MirrorTrust& trust,
                                       bool allow_rollback,
                                       std::optional<std::vector<std::uint8_t>> manifest) {
  const auto older = [&](const FetchedManifest& fetched) -> std::optional<sign::Refusal> {
    if (!fetched.accepted || allow_rollback || !trust.state) return std::nullopt;
    const sign::ManifestVersion candidate{fetched.accepted->generated_at,
                                          fetched.accepted->manifest_sha256};
    auto fresh = sign::check_rollback(trust.state->accepted, candidate);
    if (fresh) return std::nullopt;
    return fresh.error();
  };
  auto fetched = fetch_manifest(origin, trust.trusted.keys, std::move(manifest));
  if (!fetched || !older(*fetched)) return fetched;
  // A cache on the way may still hold an earlier release: the manifest and
  // its signature once more past every cache before the refusal.
  fetched = fetch_manifest(origin.uncached(), trust.trusted.keys, std::nullopt);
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
