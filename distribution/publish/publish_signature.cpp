// Signing a manifest as publish writes it.
#include "publish/publish_signature.hpp"

#include <fmt/format.h>

#include <mirrowpine_manifest/digest.hpp>

#include <algorithm>

#include "trust/duration.hpp"
#include "trust/root_chain.hpp"
#include "trust/root_files.hpp"
#include "trust/key_files.hpp"
#include "trust/signature.hpp"
#include "trust/signature_document.hpp"

#include "io/file_reading.hpp"
#include "model/listing.hpp"
#include "trust/trust.hpp"

namespace mirrowpine_manifest::tool {

namespace {

// The root in `bytes`, valid by its own root keys, whose release keys hold
// every signing key.
Result<sign::Root> publishing_root(std::span<const std::uint8_t> bytes, const std::string& name,
                                   const std::vector<sign::PrivateKey>& keys) {
  auto root = load_trusted_root(bytes, name);
  if (!root) return std::unexpected(root.error());
  for (const sign::PrivateKey& key : keys) {
    if (std::ranges::find(root->release.keys, key.key_id(), &sign::PublicKey::key_id) ==
        root->release.keys.end())
      return fail(EXIT_USAGE, fmt::format("key {} is not a release key of {} (root {}): its "
                                          "signature would count for nothing",
                                          key.key_id(), name, root->version),
                  {"signing_keys", "root"});
  }
  return root;
}

std::vector<std::uint64_t> listed_versions(const SigningSettings& settings) {
  std::vector<std::uint64_t> versions;
  if (settings.root)
    for (std::uint64_t v = 1; v <= settings.root->version; ++v) versions.push_back(v);
  return versions;
}

// The bytes of root `version` OUT serves, or none.
Result<std::optional<std::vector<std::uint8_t>>> held_root(const Folder& out, std::uint64_t version) {
  auto found = out.find_regular(sign::root_url(version));
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<std::vector<std::uint8_t>>();
  auto bytes = read_all(**found, sign::MAX_ROOT_DOCUMENT_BYTES);
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<std::vector<std::uint8_t>>(std::move(*bytes));
}

// Checks the chain 1..N of `chain` (chain[v - 1] is root v) as a client
// that trusts root 1 follows it.
Result<void> check_chain(const Folder& out, const std::vector<std::vector<std::uint8_t>>& chain) {
  auto first = load_trusted_root(chain.front(), out.describe(sign::root_url(1)));
  if (!first) return std::unexpected(first.error());
  std::vector<std::uint64_t> listed;
  for (std::uint64_t v = 1; v <= chain.size(); ++v) listed.push_back(v);
  const sign::RootFetch fetch = [&chain](std::uint64_t version) {
    return std::expected<std::vector<std::uint8_t>, std::string>(chain[version - 1]);
  };
  const auto now = sign::now_instant();
  auto followed = sign::follow_roots({*first, listed, fetch, now});
  if (!followed)
    return fail(EXIT_USAGE, fmt::format("{}: the chain of roots does not hold: {}",
                                        out.describe(sign::ROOTS_FOLDER), followed.error().message),
                {"root"});
  return {};
}

}  // namespace

Result<SigningSettings> signing_settings(const std::vector<std::string>& key_paths,
                                         const std::string& expires,
                                         const std::optional<std::filesystem::path>& root) {
  SigningSettings settings;
  if (key_paths.empty()) {
    if (root) return fail(EXIT_USAGE, "a root is given but no key signs the release", {"root", "signing_keys"});
    return settings;
  }
  auto lifetime = sign::parse_duration(expires);
  if (!lifetime) {
    return fail(EXIT_USAGE,
                fmt::format("the signatures' lifetime {}: {}", expires, lifetime.error()),
                {"expires"});
  }
  settings.lifetime = *lifetime;
  for (const std::string& path : key_paths) {
    auto key = sign::load_private_key(path);
    if (!key) return fail(EXIT_BAD_INPUT, key.error());
    settings.keys.push_back(std::move(*key));
  }
  if (root) {
    auto bytes = read_root_file(*root);
    if (!bytes) return std::unexpected(bytes.error());
    auto checked = publishing_root(*bytes, root->string(), settings.keys);
    if (!checked) return std::unexpected(checked.error());
    settings.root = std::move(*checked);
    settings.root_bytes = std::move(*bytes);
  }
  return settings;
}

std::string threshold_warning(const SigningSettings& settings) {
  if (!settings.root || settings.keys.size() >= settings.root->release.threshold) return {};
  return fmt::format("root {} needs signatures by {} release keys and this publish made {}: "
                     "clients refuse the release until the others sign it (sign)",
                     settings.root->version, settings.root->release.threshold, settings.keys.size());
}

Result<std::vector<PlannedDocument>> planned_roots(const Folder& out, const SigningSettings& settings) {
  const std::uint64_t newest = settings.root ? settings.root->version : 0;
  auto beyond = held_root(out, newest + 1);
  if (!beyond) return std::unexpected(beyond.error());
  if (*beyond) {
    return fail(EXIT_USAGE,
                settings.root
                    ? fmt::format("{} serves root {}, newer than the root given: publish under it",
                                  out.describe(sign::root_url(newest + 1)), newest + 1)
                    : fmt::format("{} serves a chain of roots: publish under the newest of them",
                                  out.describe(sign::ROOTS_FOLDER)),
                {"root"});
  }
  std::vector<std::vector<std::uint8_t>> chain;
  for (std::uint64_t version = 1; version < newest; ++version) {
    auto held = held_root(out, version);
    if (!held) return std::unexpected(held.error());
    if (!*held)
      return fail(EXIT_USAGE, fmt::format("{} is missing: copy the earlier roots into {} (they "
                                          "never change) before publishing under root {}",
                                          out.describe(sign::root_url(version)),
                                          out.describe(sign::ROOTS_FOLDER), newest),
                  {"root"});
    chain.push_back(std::move(**held));
  }
  if (newest == 0) return std::vector<PlannedDocument>{};
  auto live = held_root(out, newest);
  if (!live) return std::unexpected(live.error());
  if (*live && **live != settings.root_bytes)
    return fail(EXIT_USAGE, fmt::format("{} holds another root {} than the one given: a published "
                                        "root never changes",
                                        out.describe(sign::root_url(newest)), newest),
                {"root"});
  chain.push_back(settings.root_bytes);
  if (auto held = check_chain(out, chain); !held) return std::unexpected(held.error());
  std::vector<PlannedDocument> planned;
  for (std::uint64_t version = 1; version <= newest; ++version)
    planned.push_back({sign::root_url(version), std::move(chain[version - 1])});
  return planned;
}

Result<std::vector<std::uint8_t>> signature_document(const Folder& out,
                                                     std::span<const std::uint8_t> manifest,
                                                     std::string_view generated_at,
                                                     std::span<const PlannedDocument> catalogs,
                                                     const SigningSettings& settings) {
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(
      std::chrono::system_clock::now());
  std::vector<sign::CatalogPin> pins;
  for (const PlannedDocument& catalog : catalogs)
    pins.push_back({catalog.url, catalog.bytes.size(), sha256_hex(catalog.bytes)});
  auto entries = sign::sign_manifest(
      {manifest, generated_at, now + settings.lifetime, std::move(pins)}, settings.keys);
  if (!entries) return fail(EXIT_USAGE, fmt::format("cannot sign the manifest: {}", entries.error()));
  auto live_manifest = out.find_regular(MANIFEST_NAME);
  auto live_document = out.find_regular(SIGNATURE_NAME);
  if (live_manifest && *live_manifest && live_document && *live_document) {
    auto manifest_bytes = read_all(**live_manifest);
    auto document_bytes = read_all(**live_document);
    if (manifest_bytes && document_bytes) {
      for (auto& entry : sign::entries_to_carry_over(*document_bytes, *manifest_bytes, manifest))
        entries->push_back(std::move(entry));
    }
  }
  const std::string text = sign::write_signature_document(*entries, listed_versions(settings));
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace mirrowpine_manifest::tool
