// resolve DIST NAMESPACE FILE_ID: the object that holds one file, through the
// manifest (version 1) or the namespace's catalog (version 2).  DIST is a
// folder or an HTTP origin.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <mirrowpine_manifest/distribution/file_id_text.hpp>
#include <mirrowpine_manifest/distribution/resolve.hpp>
#include <mirrowpine_manifest/shard_key.hpp>
#include <string>
#include <variant>

#include "commands.hpp"
#include "retry_lines.hpp"
#include "output.hpp"
#include "json_line.hpp"
#include "run_settings.hpp"

namespace mirrowpine_manifest::tool {

namespace {

// A hint for a file id written in decimal: its hex form.
std::string decimal_hint(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return {};
  return fmt::format(" (in hex, {} is {})", text, file_id_hex(value));
}

// A hint for a key given before DIST, as publish gives one for SRC and OUT
// swapped: DIST then reads as the key (resolve KEY DIST) or the namespace
// and the file id come first (resolve NAMESPACE FILE_ID DIST).
std::string order_hint(const ResolveOptions& options) {
  if (options.file_id.empty()) {
    if (!distribution::read_shard_key(options.dist)) return {};
    return fmt::format("; DIST {} is a shard key: were DIST and KEY swapped? (resolve DIST KEY)",
                       options.dist);
  }
  if (!distribution::read_file_id(options.key)) return {};
  return fmt::format("; {} is a file id: was DIST given last? (resolve DIST NAMESPACE FILE_ID)",
                     options.key);
}

// The key named on the command line, as one shard key text or as a
// namespace and a file id.
distribution::Result<ShardKey> requested_key(const ResolveOptions& options) {
  if (options.file_id.empty()) {
    auto key = distribution::read_shard_key(options.key);
    if (!key) {
      return std::unexpected(usage_error(
          fmt::format("not a shard key: {}; give NAMESPACE:FILE_ID (such as vyl/portal:0x01000827) "
                      "or NAMESPACE FILE_ID, a file id being {}{}",
                      options.key, distribution::FILE_ID_FORM, order_hint(options))));
    }
    return std::move(*key);
  }
  const std::optional<std::uint32_t> file_id = distribution::read_file_id(options.file_id);
  if (!file_id) {
    return std::unexpected(usage_error(fmt::format(
        "not a file id: {}{}; a file id is {}{}", options.file_id, decimal_hint(options.file_id),
        distribution::FILE_ID_FORM, order_hint(options))));
  }
  return ShardKey{options.key, *file_id};
}

void print_object(const ShardKey& key, const distribution::ResolvedFile& file, bool json) {
  if (json) {
    JsonLine line;
    line.text("key", format_shard_key(key.namespace_, key.file_id))
        .text("url", file.url)
        .text("path", file.location)
        .number("size", file.size)
        .text(file.truncated ? "sha256_truncated" : "sha256", file.sha256);
    if (file.in_boot_archive) line.boolean("in_boot_archive", *file.in_boot_archive);
    output::json_line(line.str());
    return;
  }
  output::print("url:    {}", file.url);
  output::print("path:   {}", file.location);
  output::print("size:   {}", file.size);
  output::print("{}: {}", file.truncated ? "sha256 (first 16 bytes)" : "sha256", file.sha256);
  if (file.in_boot_archive)
    output::print("in boot archive: {}", *file.in_boot_archive ? "yes" : "no");
}

}  // namespace

int run_resolve(const ResolveOptions& options) {
  auto key = requested_key(options);
  if (!key) return report(key.error());
  RetryLines retries;
  auto file = distribution::resolve(options.dist, *key, &retries, options.store);
  if (!file) return report(file.error());
  print_object(*key, *file, options.json);
  return EXIT_OK;
}

}  // namespace mirrowpine_manifest::tool
