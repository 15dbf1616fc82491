// Checking a manifest's signature document.
#include "trust/trust.hpp"

#include <fmt/format.h>

#include <chrono>
#include "trust/signature_document.hpp"
#include "trust/key_files.hpp"
#include "trust/sync_state.hpp"
#include <variant>

#include "base/text.hpp"

namespace mirrowpine_manifest::tool {

Result<std::vector<sign::PublicKey>> load_trusted_keys(const std::vector<std::string>& paths) {
  std::vector<sign::PublicKey> keys;
  for (const std::string& path : paths) {
    auto key = sign::load_public_key(path);
    if (!key) return fail(EXIT_BAD_INPUT, key.error());
    keys.push_back(std::move(*key));
  }
  return keys;
}

Result<TrustedKeys> keys_to_trust(const std::vector<std::string>& paths,
                                  const std::optional<TrustState>& state, const Folder& mirror) {
  if (!paths.empty() || !state) {
    auto keys = load_trusted_keys(paths);
    if (!keys) return std::unexpected(keys.error());
    return TrustedKeys{std::move(*keys), false};
  }
  if (state->keys_unknown) {
    return fail(EXIT_BAD_INPUT,
                fmt::format("{}: the mirror was synced with trusted keys but does not record which; "
                            "name the keys to trust (or reset the trust state to stop checking "
                            "signatures)",
                            mirror.describe(SYNC_STATE_FILE)),
                {"trusted_keys", "reset_trust_state"});
  }
  std::vector<sign::PublicKey> keys;
  for (const sign::PublicKey& key : state->keys) {
    auto copy = sign::PublicKey::from_raw(key.raw());
    if (!copy) return fail(EXIT_BAD_INPUT, copy.error());
    keys.push_back(std::move(*copy));
  }
  return TrustedKeys{std::move(keys), true};
}

std::string_view generated_at_of(const AnyManifest& manifest) {
  return std::visit([](const auto& record) -> std::string_view { return record.generated_at; },
                    manifest);
}

Result<std::vector<std::uint8_t>> read_signature(const DocumentSource& source) {
  return source.read_capped_document(SIGNATURE_NAME, sign::MAX_SIGNATURE_DOCUMENT_BYTES);
}

namespace {

// The document a read found, none when the place has none; or the refusal
// of one that is there but could not be had whole (larger than its cap, an
// origin that kept failing), which is not taken for a missing one.
std::expected<std::optional<std::span<const std::uint8_t>>, sign::Refusal> found_document(
    const Result<std::vector<std::uint8_t>>& signature) {
  if (signature) return std::optional<std::span<const std::uint8_t>>(*signature);
  if (!signature.error().missing)
    return std::unexpected(sign::Refusal{
        sign::RefusalKind::unreadable,
        "the signature document (manifest.json.sig) cannot be read, and a trusted key is "
        "required: " + signature.error().message});
  return std::nullopt;
}

// A refusal as found, with the reason a missing document was not had.
sign::Refusal with_reason(sign::Refusal refusal, const Result<std::vector<std::uint8_t>>& signature) {
  if (!signature) refusal.message += " (" + signature.error().message + ")";
  return refusal;
}

}  // namespace

std::expected<sign::AcceptedSignature, sign::Refusal> check_trust(
    const Result<std::vector<std::uint8_t>>& signature, std::span<const std::uint8_t> bytes,
    const AnyManifest& manifest, std::span<const sign::PublicKey> trusted) {
  auto found = found_document(signature);
  if (!found) return std::unexpected(std::move(found.error()));
  const std::vector<std::string> catalogs = catalog_urls_of(manifest);
  const sign::SignatureCheck check{
      .document = *found,
      .manifest = bytes,
      .manifest_generated_at = generated_at_of(manifest),
      .manifest_version = std::holds_alternative<ManifestV2>(manifest) ? 2u : 1u,
      .catalog_urls = catalogs,
      .trusted = trusted,
      .now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()),
  };
  auto accepted = sign::check_signature(check);
  if (!accepted) return std::unexpected(with_reason(std::move(accepted.error()), signature));
  return accepted;
}

std::expected<std::uint64_t, sign::Refusal> pinned_manifest_size(
    const Result<std::vector<std::uint8_t>>& signature, std::span<const sign::PublicKey> trusted) {
  auto found = found_document(signature);
  if (!found) return std::unexpected(std::move(found.error()));
  auto size = sign::pinned_manifest_size(*found, trusted);
  if (!size) return std::unexpected(with_reason(std::move(size.error()), signature));
  return size;
}

std::vector<std::uint8_t> signature_to_place(const DocumentSource& place,
                                             const std::optional<std::vector<std::uint8_t>>& live_manifest,
                                             std::span<const std::uint8_t> new_document,
                                             std::span<const std::uint8_t> new_manifest) {
  if (!live_manifest) return {new_document.begin(), new_document.end()};
  auto live_document = read_signature(place);
  if (!live_document) return {new_document.begin(), new_document.end()};
  return sign::overlapping_document(new_document, *live_document, *live_manifest, new_manifest);
}

std::vector<DocumentFacts> catalog_pins(const sign::AcceptedSignature& accepted) {
  std::vector<DocumentFacts> pins;
  for (const sign::CatalogPin& pin : accepted.catalogs) {
    // The document reader accepted only 64 lowercase hex characters.
    pins.push_back({pin.url, pin.size, sign::bytes32_from_hex(pin.sha256).value_or(Sha256Digest{})});
  }
  return pins;
}

ToolError refusal_error(const DocumentSource& source, const sign::Refusal& refusal) {
  return {EXIT_BAD_INPUT, fmt::format("{}: {}", source.describe(SIGNATURE_NAME), refusal.message)};
}

std::string recorded_keys_notice(const TrustedKeys& trusted, const Folder& mirror) {
  if (!trusted.recorded) return {};
  std::string ids;
  for (const sign::PublicKey& key : trusted.keys) ids += (ids.empty() ? "" : ", ") + key.key_id();
  return fmt::format("trusting {} {} that {} records: {}", trusted.keys.size(),
                     trusted.keys.size() == 1 ? "key" : "keys", mirror.describe(SYNC_STATE_FILE),
                     ids);
}

Result<DistributionReader> read_trusted(const DocumentSource& source,
                                        std::span<const sign::PublicKey> trusted,
                                        std::optional<sign::AcceptedSignature>* accepted) {
  auto manifest = source.read_document(MANIFEST_NAME);
  if (!manifest) return std::unexpected(manifest.error());
  auto reader = DistributionReader::from_bytes(source, *manifest);
  if (!reader || trusted.empty()) return reader;
  auto checked = check_trust(read_signature(source), *manifest, reader->manifest(), trusted);
  if (!checked) return std::unexpected(refusal_error(source, checked.error()));
  reader->pin_catalogs(catalog_pins(*checked));
  if (accepted != nullptr) *accepted = std::move(*checked);
  return reader;
}

}  // namespace mirrowpine_manifest::tool
