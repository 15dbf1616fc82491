// Collecting the URLs that manifests reference.
#include "model/references.hpp"

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "model/distribution.hpp"
#include "model/layout.hpp"

namespace mirrowpine_manifest::tool {

Result<void> visit_references(const DistributionReader& reader, std::string_view manifest_url,
                              const std::function<void(std::string_view)>& visit) {
  visit(manifest_url);
  if (manifest_url == MANIFEST_NAME) visit(SIGNATURE_NAME);
  const auto* v2 = std::get_if<ManifestV2>(&reader.manifest());
  std::vector<DocumentProblem> problems;
  for (const std::string& namespace_ : reader.namespaces()) {
    if (v2 != nullptr) visit(v2->catalog_url_or_default(namespace_));
    auto files = reader.files(namespace_, problems);
    if (!files) return std::unexpected(files.error());
    for (std::size_t i = 0; i < files->size(); ++i) visit(files->object(i).url);
  }
  if (auto boot = reader.boot()) visit(boot->url);
  return {};
}

Result<DistributionReader> read_manifest_at(const DocumentSource& source, std::string_view url) {
  auto bytes = source.read_document(url);
  if (!bytes) return std::unexpected(bytes.error());
  return DistributionReader::from_text(
      source, std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes)));
}

Result<void> visit_manifest(const DocumentSource& source, const std::string& url,
                            const std::function<void(std::string_view)>& visit) {
  auto reader = read_manifest_at(source, url);
  if (!reader) return std::unexpected(reader.error());
  return visit_references(*reader, url, visit);
}

bool holds_document(const DocumentSource& source, std::string_view url,
                    const DocumentFacts& facts) {
  std::optional<Sha256> hasher;
  bool other_size = false;
  const DocumentPieces pieces{[&](std::uint64_t length) -> Result<void> {
                                other_size = length != facts.size;
                                if (other_size) return fail(EXIT_BAD_INPUT, "another size");
                                hasher.emplace();
                                return {};
                              },
                              [&](std::span<const std::uint8_t> piece) -> Result<void> {
                                hasher->update(piece);
                                return {};
                              }};
  if (!source.read_document_pieces(url, pieces) || other_size || !hasher) return false;
  return hasher->finish() == facts.digest;
}

std::vector<std::string> history_entries(const std::set<std::string>& files) {
  std::map<std::uint32_t, std::string> numbered;
  const std::string folder = std::string(HISTORY_FOLDER) + "/";
  for (auto at = files.lower_bound(folder); at != files.end() && at->starts_with(folder); ++at) {
    if (auto number = history_number(at->substr(folder.size()))) numbered.emplace(*number, *at);
  }
  std::vector<std::string> entries;
  for (auto& [number, url] : numbered) entries.push_back(std::move(url));
  return entries;
}

}  // namespace mirrowpine_manifest::tool
