// catalog FILE --namespace NS [--json]: the entries of a namespace catalog,
// as a table or as one JSON object per line.
#include <fmt/format.h>

#include <mirrowpine_manifest/catalog.hpp>
#include <mirrowpine_manifest/shard_key.hpp>
#include <string>

#include "commands.hpp"
#include "distribution.hpp"
#include "file_io.hpp"
#include "untrusted_text.hpp"

namespace mirrowpine_manifest::tool {

namespace {

struct CatalogOptions {
  std::string file;
  std::string namespace_;
  bool json = false;
};

void print_table(const NamespaceCatalog& catalog) {
  fmt::print("namespace {}: {} entries\n", printable(catalog.namespace_), catalog.entries.size());
  fmt::print("{:<10}  {:<32}  {}\n", "file id", "sha256 (first 16 bytes)", "size");
  for (const CatalogEntry& entry : catalog.entries) {
    fmt::print("{}  {}  {}\n", file_id_hex(entry.file_id), truncated_digest_text(entry),
               entry.size);
  }
}

void print_json_lines(const NamespaceCatalog& catalog) {
  for (const CatalogEntry& entry : catalog.entries) {
    fmt::print("{{\"file_id\":\"{}\",\"sha256_truncated\":\"{}\",\"size\":{}}}\n",
               file_id_hex(entry.file_id), truncated_digest_text(entry), entry.size);
  }
}

int run_catalog(const CatalogOptions& options) {
  auto bytes = read_document(options.file);
  if (!bytes) return report(bytes.error());
  auto catalog = NamespaceCatalog::read_from(*bytes, options.namespace_);
  if (!catalog) {
    return report({EXIT_BAD_INPUT, fmt::format("{}: damaged catalog: {}", options.file,
                                               catalog.error().to_string())});
  }
  if (options.json) {
    print_json_lines(*catalog);
  } else {
    print_table(*catalog);
  }
  return EXIT_OK;
}

}  // namespace

void add_catalog_command(CLI::App& app, CommandRunner& run) {
  auto options = std::make_shared<CatalogOptions>();
  CLI::App* command = app.add_subcommand("catalog", "List the entries of a namespace catalog");
  command->add_option("FILE", options->file, "Catalog file")->required();
  command->add_option("--namespace", options->namespace_, "Namespace the catalog describes")
      ->required();
  command->add_flag("--json", options->json, "Print one JSON object per entry and line");
  run_when_chosen(*command, run, options, run_catalog);
}

}  // namespace mirrowpine_manifest::tool
