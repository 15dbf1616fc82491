// show PLACE [--json]: a readable summary of a manifest, or its canonical
// compact text.  PLACE is a manifest file or a distribution
// (mirrowpine_manifest/distribution/read.hpp).
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mirrowpine_manifest/distribution/read.hpp>
#include <mirrowpine_manifest/shard_key.hpp>
#include <mirrowpine_manifest/url_template.hpp>
#include <string>
#include <variant>

#include "commands.hpp"
#include "output.hpp"
#include "wording.hpp"
#include "retry_lines.hpp"

namespace mirrowpine_manifest::tool {

namespace {

void print_common(const auto& manifest) {
  const SourceMeta& source = manifest.source;
  output::print("version:        {}", manifest.version);
  output::print("generated at:   {}", manifest.generated_at);
  output::print("source:         portal {}, cell {}, local {}", source.portal_dat_iteration,
                source.cell_dat_iteration, source.local_dat_iteration);
  if (manifest.boot_pack.url.empty()) {
    output::print("boot archive:   none");
  } else {
    output::print("boot archive:   {} ({} bytes, sha256 {})", manifest.boot_pack.url,
                  manifest.boot_pack.size, manifest.boot_pack.sha256);
  }
}

// Files per namespace; keys that are not shard key texts count under their own text.
std::map<std::string, std::size_t> files_per_namespace(const Manifest& manifest) {
  std::map<std::string, std::size_t> counts;
  for (const auto& [key, entry] : manifest.shards) {
    auto parsed = parse_shard_key(key);
    ++counts[parsed ? parsed->namespace_ : "(not a shard key) " + key];
  }
  return counts;
}

void print_summary(const Manifest& manifest) {
  print_common(manifest);
  output::print("boot covers:    {}", counted(manifest.boot_pack.covers.size(), "file"));
  const auto counts = files_per_namespace(manifest);
  output::print("files:          {} in {}", counted(manifest.shards.size(), "file"),
                counted(counts.size(), "namespace"));
  std::size_t width = 0;
  for (const auto& [namespace_, count] : counts) width = std::max(width, namespace_.size());
  for (const auto& [namespace_, count] : counts)
    output::print("  {:<{}}  {}", namespace_, width, counted(count, "file"));
}

void print_summary(const ManifestV2& manifest) {
  print_common(manifest);
  output::print("catalog format: {}", manifest.catalog_version);
  output::print("shard URLs:     {}", manifest.shard_url_template);
  if (manifest.catalog_url_template) {
    output::print("catalog URLs:   {}", *manifest.catalog_url_template);
  } else {
    output::print("catalog URLs:   {} (default)", DEFAULT_CATALOG_URL_TEMPLATE);
  }
  output::print("convention URL mode: {}", manifest.uses_convention_urls() ? "yes" : "no");
  output::print("namespaces:     {}", manifest.namespaces.size());
  std::size_t width = 0;
  for (const std::string& namespace_ : manifest.namespaces)
    width = std::max(width, namespace_.size());
  for (const std::string& namespace_ : manifest.namespaces) {
    output::print("  {:<{}}  catalog {}", namespace_, width,
                  manifest.catalog_url_or_default(namespace_));
  }
}

}  // namespace

int run_show(const ShowOptions& options) {
  RetryLines retries;
  auto manifest = distribution::read_manifest(options.file, {.store = options.store}, &retries);
  if (!manifest) return report(manifest.error());
  if (options.json) {
    std::visit([](const auto& record) { output::json_line(record.to_json()); }, *manifest);
  } else {
    std::visit([](const auto& record) { print_summary(record); }, *manifest);
  }
  return EXIT_OK;
}

}  // namespace mirrowpine_manifest::tool
