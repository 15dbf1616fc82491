// Signing a manifest as publish writes it.
#include "publish/publish_signature.hpp"

#include <fmt/format.h>

#include <mirrowpine_manifest/digest.hpp>

#include "trust/duration.hpp"
#include "trust/key_files.hpp"
#include "trust/signature.hpp"
#include "trust/signature_document.hpp"

#include "io/file_reading.hpp"
#include "model/listing.hpp"
#include "trust/trust.hpp"

namespace mirrowpine_manifest::tool {

Result<SigningSettings> signing_settings(const std::vector<std::string>& key_paths,
                                         const std::string& expires) {
  SigningSettings settings;
  if (key_paths.empty()) return settings;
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
  return settings;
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
  const std::string text = sign::write_signature_document(*entries);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace mirrowpine_manifest::tool
