// resolve DIST NAMESPACE FILE_ID: the object that holds one file, through the
// manifest (version 1) or the namespace's catalog (version 2).  DIST is a
// folder or an HTTP origin.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <mirrowpine_manifest/shard_key.hpp>
#include <string>
#include <variant>

#include "commands.hpp"
#include "output.hpp"
#include "json_line.hpp"
#include "fetch_settings.hpp"
#include "places/origin.hpp"

namespace mirrowpine_manifest::tool {

namespace {

// A hint for a file id written in decimal: its hex form.
std::string decimal_hint(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return {};
  return fmt::format(" (in hex, {} is {})", text, file_id_hex(value));
}

// The key named on the command line, as one shard key text or as a
// namespace and a file id, read by the shard key parser so that every
// file-id spelling it accepts (any case of hex) works here too.
Result<ShardKey> requested_key(const ResolveOptions& options) {
  if (options.file_id.empty()) {
    auto key = parse_shard_key(options.key);
    if (!key) {
      return fail(EXIT_USAGE, fmt::format("not a shard key: {}; give NAMESPACE:FILE_ID (such as "
                                          "vyl/portal:0x01000827) or NAMESPACE FILE_ID",
                                          options.key));
    }
    return std::move(*key);
  }
  auto key = parse_shard_key(options.key + ":" + options.file_id);
  if (!key || key->namespace_ != options.key) {
    return fail(EXIT_USAGE,
                fmt::format("not a file id: {}{}; a file id is 0x and eight hex digits, such as "
                            "0x01000827",
                            options.file_id, decimal_hint(options.file_id)));
  }
  return std::move(*key);
}

// `in_boot_archive` is known for version 1 only.
void print_object(const DocumentSource& source, const ShardKey& key, const ObjectRef& object,
                  std::optional<bool> in_boot_archive, bool json) {
  if (json) {
    JsonLine line;
    line.text("key", format_shard_key(key.namespace_, key.file_id))
        .text("url", object.url)
        .text("path", source.describe(object.url))
        .number("size", object.size)
        .text(object.truncated ? "sha256_truncated" : "sha256", object.digest);
    if (in_boot_archive) line.boolean("in_boot_archive", *in_boot_archive);
    output::json_line(line.str());
    return;
  }
  output::print("url:    {}", object.url);
  output::print("path:   {}", source.describe(object.url));
  output::print("size:   {}", object.size);
  output::print("{}: {}", object.truncated ? "sha256 (first 16 bytes)" : "sha256",
             object.digest);
  if (in_boot_archive) output::print("in boot archive: {}", *in_boot_archive ? "yes" : "no");
}

// The distribution's namespaces, for a message about one it lacks.
std::string namespace_list(const DistributionReader& reader) {
  std::string list;
  for (const std::string& namespace_ : reader.namespaces())
    list += (list.empty() ? "" : ", ") + namespace_;
  return list.empty() ? "none" : list;
}

int resolve(const DocumentSource& source, const DistributionReader& reader, const ShardKey& key,
            bool json) {
  const std::string manifest = source.describe(MANIFEST_NAME);
  if (std::ranges::find(reader.namespaces(), key.namespace_) == reader.namespaces().end()) {
    return report({EXIT_PROBLEMS,
                   fmt::format("{}: no namespace {} in the distribution (it has: {})", manifest,
                               key.namespace_, namespace_list(reader))});
  }
  std::vector<std::string> problems;
  auto files = reader.files(key.namespace_, problems);
  if (!files) return report(files.error());
  const std::optional<std::size_t> found = files->find(key.file_id);
  if (!found) {
    return report({EXIT_PROBLEMS, fmt::format("{}: no file {} in the distribution", manifest,
                                              format_shard_key(key.namespace_, key.file_id))});
  }
  const ObjectRef object = files->object(*found);
  if (auto checked = check_document_url(object.url, manifest); !checked) return report(checked.error());
  std::optional<bool> in_boot_archive;
  if (const auto* v1 = std::get_if<Manifest>(&reader.manifest()))
    in_boot_archive = v1->boot_covers(key);
  print_object(source, key, object, in_boot_archive, json);
  return EXIT_OK;
}

}  // namespace

int run_resolve(const ResolveOptions& options) {
  auto key = requested_key(options);
  if (!key) return report(key.error());
  auto origin = open_origin(options.dist, fetch_settings());
  if (!origin) return report(origin.error());
  const DocumentSource& source = (*origin)->documents();
  auto reader = DistributionReader::open(source);
  if (!reader) return report(reader.error());
  return resolve(source, *reader, *key, options.json);
}

}  // namespace mirrowpine_manifest::tool
