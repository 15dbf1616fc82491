// Collecting the URLs that manifests reference.
#include "model/references.hpp"

#include <map>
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

Result<std::set<std::string>> referenced_urls(const Folder& dist, std::string_view manifest_url) {
  const FolderSource source(dist);
  auto bytes = dist.read_document(manifest_url);
  if (!bytes) return std::unexpected(bytes.error());
  auto reader = DistributionReader::from_text(
      source, std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes)));
  if (!reader) return std::unexpected(reader.error());
  std::set<std::string> urls;
  auto visited = visit_references(*reader, manifest_url,
                                  [&](std::string_view url) { urls.emplace(url); });
  if (!visited) return std::unexpected(visited.error());
  return urls;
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
