// catalog FILE --namespace NS [--json | --json-lines]: the entries of a
// namespace catalog, as a table, one JSON document or JSON lines.
#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include <mirrowpine_manifest/catalog.hpp>
#include <mirrowpine_manifest/shard_key.hpp>
#include <string>

#include "commands.hpp"
#include "output.hpp"
#include "model/distribution.hpp"
#include "json_output.hpp"
#include "io/file_reading.hpp"
#include "base/wording.hpp"

namespace mirrowpine_manifest::tool {

namespace {

void print_table(const NamespaceCatalog& catalog) {
  output::print("namespace {}: {}", catalog.namespace_,
             counted(catalog.entries.size(), "entry", "entries"));
  output::print("{:<10}  {:<32}  {}", "file id", "sha256 (first 16 bytes)", "size");
  for (const CatalogEntry& entry : catalog.entries) {
    output::print("{}  {}  {}", file_id_hex(entry.file_id), truncated_digest_text(entry),
               entry.size);
  }
}

// Each entry is written as it comes, so the output never holds the list.
void print_json(const NamespaceCatalog& catalog, JsonForm form) {
  JsonOutput json(form, {"entries"});
  json.head(JsonLine().text("namespace", catalog.namespace_));
  for (const CatalogEntry& entry : catalog.entries) {
    json.item("entries", "entry",
              JsonLine()
                  .text("file_id", file_id_hex(entry.file_id))
                  .text("sha256_truncated", truncated_digest_text(entry))
                  .number("size", entry.size));
  }
  json.finish(JsonLine());
}

// What a file that is not a catalog looks like, for the message that
// refuses it.
std::string what_it_looks_like(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return "it is empty";
  const auto first = std::ranges::find_if_not(bytes, [](std::uint8_t byte) {
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r';
  });
  if (first != bytes.end() && *first == '{')
    return "it looks like a JSON document (a manifest?); a catalog starts with \"MWNS\"";
  return "a catalog starts with \"MWNS\"";
}

}  // namespace

int run_catalog(const CatalogOptions& options) {
  auto bytes = read_user_document(options.file);
  if (!bytes) return report(bytes.error());
  auto catalog = NamespaceCatalog::read_from(*bytes, options.namespace_);
  if (!catalog) {
    if (std::holds_alternative<CatalogError::BadMagic>(catalog.error().value)) {
      return report({EXIT_BAD_INPUT, fmt::format("{}: not a catalog: {}", options.file,
                                                 what_it_looks_like(*bytes))});
    }
    return report({EXIT_BAD_INPUT, fmt::format("{}: damaged catalog: {}", options.file,
                                               catalog.error().to_string())});
  }
  if (auto form = json_form(options.json, options.json_lines)) {
    print_json(*catalog, *form);
  } else {
    print_table(*catalog);
  }
  return EXIT_OK;
}

}  // namespace mirrowpine_manifest::tool
