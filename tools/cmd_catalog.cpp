// catalog PLACE NAMESPACE, or catalog FILE --namespace NAMESPACE, with
// --json or --json-lines: the entries of a namespace catalog, as a table,
// one JSON document or JSON lines.  PLACE is a distribution whose manifest
// names the catalog, or the catalog file itself
// (mirrowpine_manifest/distribution/read.hpp).
#include <fmt/format.h>

#include <mirrowpine_manifest/catalog.hpp>
#include <mirrowpine_manifest/digest.hpp>
#include <mirrowpine_manifest/distribution/read.hpp>
#include <mirrowpine_manifest/shard_key.hpp>
#include <string>

#include "commands.hpp"
#include "output.hpp"
#include "wording.hpp"
#include "json_output.hpp"
#include "retry_lines.hpp"

namespace mirrowpine_manifest::tool {

namespace {

// Retries with --verbose, and what the catalog has that a client trips on.
class NoticeLines final : public RetryLines {
  void notice(std::string_view text) override {
    output::print_error("mirrowpine-manifest: warning: {}", text);
  }
};

void print_table(const NamespaceCatalog& catalog) {
  output::print("namespace {}: {}", catalog.namespace_,
             counted(catalog.entries.size(), "entry", "entries"));
  output::print("{:<10}  {:<32}  {}", "file id", "sha256 (first 16 bytes)", "size");
  for (const CatalogEntry& entry : catalog.entries) {
    output::print("{}  {}  {}", file_id_hex(entry.file_id), hex_lower(entry.sha256_truncated),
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
                  .text("sha256_truncated", hex_lower(entry.sha256_truncated))
                  .number("size", entry.size));
  }
  json.finish(JsonLine());
}

}  // namespace

int run_catalog(const CatalogOptions& options) {
  if (options.namespace_.empty()) {
    return report(usage_error("give the namespace: catalog DIST NAMESPACE, or catalog FILE "
                              "--namespace NAMESPACE"));
  }
  distribution::ReadOptions read;
  read.store = options.store;
  read.trusted_keys.assign(options.trusted_keys.begin(), options.trusted_keys.end());
  NoticeLines notices;
  auto catalog = distribution::read_catalog(options.file, options.namespace_, read, &notices);
  if (!catalog) return report(catalog.error());
  if (auto form = json_form(options.json, options.json_lines)) {
    print_json(*catalog, *form);
  } else {
    print_table(*catalog);
  }
  return EXIT_OK;
}

}  // namespace mirrowpine_manifest::tool
