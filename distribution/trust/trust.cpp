// Checking a manifest's signature document.
#include "trust/trust.hpp"

#include <fmt/format.h>

#include <chrono>
#include "trust/signature_document.hpp"
#include "trust/key_files.hpp"
#include "trust/root_chain.hpp"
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

TrustSettings key_settings(const std::vector<std::string>& key_paths) {
  TrustSettings settings;
  settings.key_paths = key_paths;
  return settings;
}

Result<sign::Root> load_trusted_root(std::span<const std::uint8_t> bytes, std::string_view name) {
  auto root = sign::parse_root(bytes);
  if (!root) return fail(EXIT_BAD_INPUT, fmt::format("{}: not a root: {}", name, root.error()));
  if (auto signed_ = sign::check_self_signed(*root); !signed_)
    return fail(EXIT_BAD_INPUT, fmt::format("{}: {}; sign it first (root sign)", name, signed_.error()));
  return std::move(*root);
}

Result<TrustedKeys> named_trust(const TrustSettings& settings) {
  TrustedKeys trusted;
  trusted.grace = settings.accept_expired;
  if (!settings.root.empty()) {
    if (!settings.key_paths.empty() || !settings.key_pems.empty())
      return fail(EXIT_USAGE, "give a trusted root or trusted keys, not both",
                  {"trusted_root", "trusted_keys"});
    auto root = load_trusted_root(settings.root, settings.root_name);
    if (!root) return std::unexpected(root.error());
    trusted.root = std::move(*root);
    return trusted;
  }
  auto keys = load_trusted_keys(settings.key_paths);
  if (!keys) return std::unexpected(keys.error());
  for (const std::string& pem : settings.key_pems) {
    auto key = sign::PublicKey::from_pem(pem);
    if (!key) return fail(EXIT_USAGE, fmt::format("a trusted key: {}", key.error()), {"trusted_keys"});
    keys->push_back(std::move(*key));
  }
  trusted.root = sign::root_of_keys(*keys);
  return trusted;
}

Result<TrustedKeys> keys_to_trust(const TrustSettings& settings,
                                  const std::optional<TrustState>& state, const Folder& mirror) {
  if (settings.names_trust() || !state) {
    auto named = named_trust(settings);
    // A root the mirror followed is not given up for an older one named again.
    if (named && state && state->root && state->root->version > named->root.version)
      named->root = *state->root;
    return named;
  }
  if (state->keys_unknown) {
    return fail(EXIT_BAD_INPUT,
                fmt::format("{}: the mirror was synced with trusted keys but does not record which; "
                            "name the keys to trust (or reset the trust state to stop checking "
                            "signatures)",
                            mirror.describe(SYNC_STATE_FILE)),
                {"trusted_keys", "reset_trust_state"});
  }
  TrustedKeys trusted;
  trusted.root = state->root ? *state->root : sign::root_of_keys(state->keys);
  trusted.recorded = true;
  trusted.grace = settings.accept_expired;
  return trusted;
}

std::string_view generated_at_of(const AnyManifest& manifest) {
  return std::visit([](const auto& record) -> std::string_view { return record.generated_at; },
                    manifest);
}

Result<std::vector<std::uint8_t>> read_signature(const DocumentSource& source) {
  return source.read_capped_document(SIGNATURE_NAME, sign::MAX_SIGNATURE_DOCUMENT_BYTES);
}

namespace {

// The newest root the document lists, followed from the trusted one.
std::expected<sign::Root, sign::Refusal> newest_root(const DocumentSource* roots,
                                                     std::span<const std::uint8_t> document,
                                                     const TrustedKeys& trusted, sign::Instant now) {
  auto listed = sign::parse_root_listing(document);
  if (!listed)
    return std::unexpected(sign::Refusal{sign::RefusalKind::root_malformed,
                                         "the signature document's list of roots is malformed: " +
                                             listed.error()});
  const sign::RootFetch fetch = [roots](std::uint64_t version)
      -> std::expected<std::vector<std::uint8_t>, std::string> {
    if (roots == nullptr) return std::unexpected(std::string("this source serves no roots"));
    auto bytes = roots->read_capped_document(sign::root_url(version), sign::MAX_ROOT_DOCUMENT_BYTES);
    if (!bytes) return std::unexpected(bytes.error().message);
    return std::move(*bytes);
  };
  return sign::follow_roots({trusted.root, *listed, fetch, now, sign::DEFAULT_CLOCK_SKEW, trusted.grace});
}

// A warning for `what` when it expires within EXPIRY_WARNING, or expired
// and is accepted within the grace.
void warn_of_expiry(std::vector<std::string>& warnings, const std::string& what,
                    sign::Instant expires, sign::Instant now) {
  if (now > expires) {
    warnings.push_back(fmt::format("{} expired at {}: accepted only within the grace given for "
                                   "expired signatures", what, sign::format_timestamp(expires)));
  } else if (expires - now <= EXPIRY_WARNING) {
    warnings.push_back(fmt::format("{} expires at {}, in {} hours", what,
                                   sign::format_timestamp(expires),
                                   std::chrono::duration_cast<std::chrono::hours>(expires - now).count()));
  }
}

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

// The root whose release keys judge `signature`: the newest its document
// lists, followed from the trusted one; the trusted one when there is no
// document (whose absence is refused on its own).
std::expected<sign::Root, sign::Refusal> judging_root(
    const DocumentSource* roots, const Result<std::vector<std::uint8_t>>& signature,
    const TrustedKeys& trusted, sign::Instant now) {
  if (!signature) return trusted.root;
  return newest_root(roots, *signature, trusted, now);
}

}  // namespace

std::expected<Admission, sign::Refusal> check_trust(
    const DocumentSource* roots, const Result<std::vector<std::uint8_t>>& signature,
    std::span<const std::uint8_t> bytes, const AnyManifest& manifest, const TrustedKeys& trusted) {
  auto found = found_document(signature);
  if (!found) return std::unexpected(std::move(found.error()));
  const std::vector<std::string> catalogs = catalog_urls_of(manifest);
  const sign::Instant now = sign::now_instant();
  Admission admission;
  admission.grace = trusted.grace;
  auto root = judging_root(roots, signature, trusted, now);
  if (!root) return std::unexpected(std::move(root.error()));
  admission.root = std::move(*root);
  const sign::SignatureCheck check{
      .document = *found,
      .manifest = bytes,
      .manifest_generated_at = generated_at_of(manifest),
      .manifest_version = std::holds_alternative<ManifestV2>(manifest) ? 2u : 1u,
      .catalog_urls = catalogs,
      .trusted = admission.root.release.keys,
      .threshold = admission.root.release.threshold,
      .now = now,
      .grace = trusted.grace,
  };
  auto accepted = sign::check_signature(check);
  if (!accepted) return std::unexpected(with_reason(std::move(accepted.error()), signature));
  admission.signature = std::move(*accepted);
  const sign::Instant skewed = now - sign::DEFAULT_CLOCK_SKEW;
  admission.past_expiry = skewed > admission.signature.expires || skewed > admission.root.expires;
  warn_of_expiry(admission.warnings, "the release signature", admission.signature.expires, now);
  if (admission.root.version > 0)
    warn_of_expiry(admission.warnings, fmt::format("root {}", admission.root.version),
                   admission.root.expires, now);
  return admission;
}

std::expected<std::uint64_t, sign::Refusal> pinned_manifest_size(
    const DocumentSource* roots, const Result<std::vector<std::uint8_t>>& signature,
    const TrustedKeys& trusted) {
  auto found = found_document(signature);
  if (!found) return std::unexpected(std::move(found.error()));
  auto root = judging_root(roots, signature, trusted, sign::now_instant());
  if (!root) return std::unexpected(std::move(root.error()));
  auto size = sign::pinned_manifest_size(*found, root->release.keys);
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

std::vector<DocumentFacts> catalog_pins(const Admission& accepted) {
  std::vector<DocumentFacts> pins;
  for (const sign::CatalogPin& pin : accepted.signature.catalogs) {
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
  const std::vector<sign::PublicKey>& keys = trusted.root.release.keys;
  if (trusted.root.version > 0)
    return fmt::format("trusting root {} that {} records: {} of release keys {}",
                       trusted.root.version, mirror.describe(SYNC_STATE_FILE),
                       trusted.root.release.threshold, sign::key_ids_text(keys));
  return fmt::format("trusting {} {} that {} records: {}", keys.size(),
                     keys.size() == 1 ? "key" : "keys", mirror.describe(SYNC_STATE_FILE),
                     sign::key_ids_text(keys));
}

Result<DistributionReader> read_trusted(const DocumentSource& source, const TrustedKeys& trusted,
                                        std::optional<Admission>* accepted) {
  auto manifest = source.read_document(MANIFEST_NAME);
  if (!manifest) return std::unexpected(manifest.error());
  auto reader = DistributionReader::from_bytes(source, *manifest);
  if (!reader || !trusted.any()) return reader;
  auto checked = check_trust(&source, read_signature(source), *manifest, reader->manifest(), trusted);
  if (!checked) return std::unexpected(refusal_error(source, checked.error()));
  reader->pin_catalogs(catalog_pins(*checked));
  if (accepted != nullptr) *accepted = std::move(*checked);
  return reader;
}

}  // namespace mirrowpine_manifest::tool
