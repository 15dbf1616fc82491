// Signing and checking manifests with Ed25519 signature entries.
#include "trust/signature.hpp"

#include "trust/signature_document.hpp"

#include <algorithm>
#include <mirrowpine_manifest/digest.hpp>
#include <mirrowpine_manifest/utf8.hpp>
#include <ranges>

namespace mirrowpine_manifest::sign {

namespace {

// Checks one entry by a trusted key step by step, in the order of
// RefusalKind, so the kind of a refusal tells how far the entry got.
std::expected<void, Refusal> check_entry(const SignatureEntry& entry, const PublicKey& key,
                                         const SignatureCheck& check,
                                         const std::string& manifest_sha256) {
  if (!key.verify(signed_message(entry), entry.signature))
    return refuse(RefusalKind::bad_signature,
                  "the signature by key " + entry.key_id + " does not verify: the signature "
                  "document was altered or forged");
  if (entry.manifest_sha256 != manifest_sha256 || entry.manifest_size != check.manifest.size())
    return refuse(RefusalKind::manifest_changed,
                  "key " + entry.key_id + " signed another manifest (SHA-256 " +
                      entry.manifest_sha256 + ", " + std::to_string(entry.manifest_size) +
                      " bytes), not this one (SHA-256 " + manifest_sha256 + ", " +
                      std::to_string(check.manifest.size()) +
                      " bytes): the manifest was changed, or a publish landed between fetching "
                      "the manifest and its signature");
  const std::string signed_generated_at = format_timestamp(entry.generated_at);
  if (signed_generated_at != check.manifest_generated_at)
    return refuse(RefusalKind::wrong_generated_at,
                  "key " + entry.key_id + " signed this manifest as generated at " +
                      signed_generated_at + ", but the manifest states another generated_at");
  if (entry.form == 1 && check.manifest_version != 1)
    return refuse(RefusalKind::downgrade,
                  "key " + entry.key_id + " signed this version-2 manifest in the old form (" +
                      std::string(SIGNATURE_FORMAT_V1) +
                      "), which pins none of its catalogs: refused as a downgrade; publish again "
                      "with this version of the tool");
  if (!std::ranges::equal(entry.catalogs, check.catalog_urls, {}, &CatalogPin::url))
    return refuse(RefusalKind::catalogs_unpinned,
                  "key " + entry.key_id + " pins " + std::to_string(entry.catalogs.size()) +
                      " catalogs, which are not the " + std::to_string(check.catalog_urls.size()) +
                      " catalogs the manifest names");
  if (check.now > entry.expires + check.clock_skew + check.grace)
    return refuse(RefusalKind::expired,
                  "the signature by key " + entry.key_id + " expired at " +
                      format_timestamp(entry.expires) + "; it is now " +
                      format_timestamp(check.now) +
                      (check.grace.count() > 0 ? ", past the grace accepted for expired signatures"
                                               : ""));
  return {};
}

// The pins in their signed order, or why they cannot be signed.
std::expected<std::vector<CatalogPin>, std::string> sorted_pins(std::span<const CatalogPin> pins) {
  if (pins.size() > MAX_PINNED_CATALOGS)
    return std::unexpected("more than " + std::to_string(MAX_PINNED_CATALOGS) + " catalogs to pin");
  std::vector<CatalogPin> sorted(pins.begin(), pins.end());
  std::ranges::sort(sorted, {}, &CatalogPin::url);
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const std::string& url = sorted[i].url;
    if (url.empty() || url.size() > MAX_PINNED_URL_BYTES || !is_valid_utf8(url))
      return std::unexpected("a catalog URL is empty, longer than " +
                             std::to_string(MAX_PINNED_URL_BYTES) + " bytes or not UTF-8");
    if (i > 0 && sorted[i - 1].url == url)
      return std::unexpected("catalog URL " + url + " is pinned twice");
  }
  return sorted;
}

std::string key_ids_of(std::span<const SignatureEntry> entries) {
  std::vector<std::string> ids;
  for (const SignatureEntry& entry : entries) ids.push_back(entry.key_id);
  return join_ids(ids);
}

// The entries of the document by trusted keys, none of them empty; or the
// refusal of a document that is missing, malformed or by no trusted key.
std::expected<std::vector<SignatureEntry>, Refusal> entries_by_trusted(
    std::optional<std::span<const std::uint8_t>> document, std::span<const PublicKey> trusted) {
  if (!document)
    return refuse(RefusalKind::missing,
                  "the manifest has no signature (manifest.json.sig), and a trusted key is required");
  auto entries = parse_signature_document(*document);
  if (!entries) return refuse(RefusalKind::malformed, "the signature document is malformed: " + entries.error());
  std::vector<SignatureEntry> by_trusted;
  for (SignatureEntry& entry : *entries) {
    if (std::ranges::find(trusted, entry.key_id, &PublicKey::key_id) != trusted.end())
      by_trusted.push_back(std::move(entry));
  }
  if (by_trusted.empty())
    return refuse(RefusalKind::untrusted_key,
                  "the manifest is signed only by keys that are not trusted: " + key_ids_of(*entries));
  return by_trusted;
}

bool signs(const SignatureEntry& entry, const std::string& digest, std::size_t size) {
  return entry.form == 2 && entry.manifest_sha256 == digest && entry.manifest_size == size;
}

}  // namespace

std::expected<std::vector<SignatureEntry>, std::string> sign_manifest(
    const SigningRequest& request, std::span<const PrivateKey> keys) {
  if (keys.empty()) return std::unexpected(std::string("no signing key"));
  if (keys.size() > MAX_SIGNING_KEYS)
    return std::unexpected("more than " + std::to_string(MAX_SIGNING_KEYS) + " signing keys");
  auto generated_at = parse_timestamp(request.generated_at);
  if (!generated_at) return std::unexpected("the manifest's generated_at: " + generated_at.error());
  if (request.expires <= *generated_at)
    return std::unexpected(std::string("the signature would expire before the manifest was generated"));
  auto catalogs = sorted_pins(request.catalogs);
  if (!catalogs) return std::unexpected(catalogs.error());
  const std::string digest = sha256_hex(request.manifest);
  std::vector<SignatureEntry> entries;
  for (const PrivateKey& key : keys) {
    if (std::ranges::any_of(entries, [&](const auto& e) { return e.key_id == key.key_id(); }))
      return std::unexpected("key " + key.key_id() + " is given twice");
    SignatureEntry entry{2,       key.key_id(),    digest, request.manifest.size(),
                         *generated_at, request.expires, *catalogs, {}};
    auto signature = key.sign(signed_message(entry));
    if (!signature) return std::unexpected(signature.error());
    entry.signature = *signature;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<SignatureEntry> entries_to_carry_over(std::span<const std::uint8_t> live_document,
                                                  std::span<const std::uint8_t> live_manifest,
                                                  std::span<const std::uint8_t> new_manifest) {
  if (std::ranges::equal(live_manifest, new_manifest)) return {};
  auto entries = parse_signature_document(live_document);
  if (!entries) return {};
  const std::string digest = sha256_hex(live_manifest);
  std::vector<SignatureEntry> kept;
  for (SignatureEntry& entry : *entries) {
    if (kept.size() == MAX_SIGNING_KEYS) break;
    if (signs(entry, digest, live_manifest.size())) kept.push_back(std::move(entry));
  }
  return kept;
}

std::vector<std::uint8_t> overlapping_document(std::span<const std::uint8_t> new_document,
                                               std::span<const std::uint8_t> live_document,
                                               std::span<const std::uint8_t> live_manifest,
                                               std::span<const std::uint8_t> new_manifest) {
  const auto unchanged = [&] {
    return std::vector<std::uint8_t>(new_document.begin(), new_document.end());
  };
  std::vector<SignatureEntry> carried =
      entries_to_carry_over(live_document, live_manifest, new_manifest);
  auto entries = parse_signature_document(new_document);
  if (carried.empty() || !entries || std::ranges::any_of(*entries, [](const auto& e) {
        return e.form != 2;
      }))
    return unchanged();
  std::erase_if(carried, [&](const SignatureEntry& entry) {
    return std::ranges::find(*entries, entry) != entries->end();
  });
  if (carried.empty()) return unchanged();
  const std::string digest = sha256_hex(new_manifest);
  const auto signs_new = [&](const SignatureEntry& e) {
    return signs(e, digest, new_manifest.size());
  };
  // The entries signing the new manifest first, then the carried ones: the
  // carried are at most MAX_SIGNING_KEYS, so the new manifest keeps as many.
  std::vector<SignatureEntry> merged;
  for (const SignatureEntry& entry : *entries) {
    if (signs_new(entry) && merged.size() < MAX_SIGNATURES - carried.size()) merged.push_back(entry);
  }
  merged.insert(merged.end(), carried.begin(), carried.end());
  for (const SignatureEntry& entry : *entries) {
    if (!signs_new(entry) && merged.size() < MAX_SIGNATURES) merged.push_back(entry);
  }
  // The roots the new document lists stay listed.
  auto roots = parse_root_listing(new_document);
  if (!roots) return unchanged();
  const std::string text = write_signature_document(merged, *roots);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::expected<std::uint64_t, Refusal> pinned_manifest_size(
    std::optional<std::span<const std::uint8_t>> document, std::span<const PublicKey> trusted) {
  auto entries = entries_by_trusted(document, trusted);
  if (!entries) return std::unexpected(std::move(entries.error()));
  // Only a genuine signature may set the size: a forged entry naming a
  // trusted key would otherwise lift the cap at will.
  std::optional<std::uint64_t> largest;
  for (const SignatureEntry& entry : *entries) {
    const auto key = std::ranges::find(trusted, entry.key_id, &PublicKey::key_id);
    if (!key->verify(signed_message(entry), entry.signature)) continue;
    largest = std::max(largest.value_or(0), entry.manifest_size);
  }
  if (!largest)
    return refuse(RefusalKind::bad_signature,
                  "the signature by key " + entries->front().key_id +
                      " does not verify: the signature document was altered or forged");
  return *largest;
}

std::expected<AcceptedSignature, Refusal> check_signature(const SignatureCheck& check) {
  auto entries = entries_by_trusted(check.document, check.trusted);
  if (!entries) return std::unexpected(std::move(entries.error()));
  const std::string manifest_sha256 = sha256_hex(check.manifest);
  std::optional<Refusal> furthest;
  std::optional<AcceptedSignature> accepted;
  for (const SignatureEntry& entry : *entries) {
    const auto key = std::ranges::find(check.trusted, entry.key_id, &PublicKey::key_id);
    if (accepted && std::ranges::find(accepted->key_ids, entry.key_id) != accepted->key_ids.end())
      continue;
    auto checked = check_entry(entry, *key, check, manifest_sha256);
    if (!checked) {
      if (!furthest || checked.error().kind > furthest->kind) furthest = std::move(checked.error());
      continue;
    }
    if (!accepted)
      accepted = AcceptedSignature{entry.key_id, manifest_sha256, entry.generated_at,
                                   entry.expires, entry.catalogs, {}};
    accepted->key_ids.push_back(entry.key_id);
    accepted->expires = std::min(accepted->expires, entry.expires);
    if (accepted->key_ids.size() >= check.threshold) return std::move(*accepted);
  }
  if (accepted)
    return refuse(RefusalKind::too_few_signatures,
                  "the manifest is signed by " + std::to_string(accepted->key_ids.size()) +
                      " distinct release " + (accepted->key_ids.size() == 1 ? "key" : "keys") +
                      " (" + join_ids(accepted->key_ids) + "), but " +
                      std::to_string(check.threshold) + " are needed" +
                      (furthest ? "; another entry: " + furthest->message : ""));
  // Every entry was by a trusted key and none held: the one that came furthest.
  return std::unexpected(std::move(*furthest));
}

std::expected<void, Refusal> check_rollback(const std::optional<ManifestVersion>& last_accepted,
                                            const ManifestVersion& candidate) {
  if (!last_accepted || candidate.generated_at > last_accepted->generated_at) return {};
  const std::string last_time = format_timestamp(last_accepted->generated_at);
  if (candidate.generated_at < last_accepted->generated_at)
    return refuse(RefusalKind::rollback,
                  "rollback refused: the manifest was generated at " +
                      format_timestamp(candidate.generated_at) +
                      ", before the one accepted last (" + last_time + ")");
  if (candidate.manifest_sha256 != last_accepted->manifest_sha256)
    return refuse(RefusalKind::rollback,
                  "rollback refused: the manifest has the generated_at of the one accepted last (" +
                      last_time + ") but other content");
  return {};
}

}  // namespace mirrowpine_manifest::sign
