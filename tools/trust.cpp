// Checking a manifest's signature document.
#include "trust.hpp"

#include <fmt/format.h>

#include <chrono>
#include <key_files.hpp>
#include <variant>

#include "core/text.hpp"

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

std::string_view generated_at_of(const AnyManifest& manifest) {
  return std::visit([](const auto& record) -> std::string_view { return record.generated_at; },
                    manifest);
}

std::optional<std::vector<std::uint8_t>> read_signature(const DocumentSource& source) {
  auto document = source.read_capped_document(SIGNATURE_NAME, sign::MAX_SIGNATURE_DOCUMENT_BYTES);
  if (!document) return std::nullopt;
  return std::move(*document);
}

std::expected<sign::AcceptedSignature, sign::Refusal> check_trust(
    const std::optional<std::vector<std::uint8_t>>& signature,
    std::span<const std::uint8_t> manifest, std::string_view generated_at,
    std::span<const sign::PublicKey> trusted) {
  std::optional<std::span<const std::uint8_t>> found;
  if (signature) found = *signature;
  const sign::SignatureCheck check{
      .document = found,
      .manifest = manifest,
      .manifest_generated_at = generated_at,
      .trusted = trusted,
      .now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()),
  };
  return sign::check_signature(check);
}

ToolError refusal_error(const DocumentSource& source, const sign::Refusal& refusal) {
  return {EXIT_BAD_INPUT, fmt::format("{}: {}", source.describe(SIGNATURE_NAME), refusal.message)};
}

}  // namespace mirrowpine_manifest::tool
