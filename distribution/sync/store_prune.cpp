// Pruning a distribution in object storage.
#include "sync/store_prune.hpp"

#include <fmt/format.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "model/layout.hpp"
#include "model/listing.hpp"
#include "model/references.hpp"
#include "s3/client.hpp"
#include "s3/lease.hpp"
#include "s3/s3_location.hpp"
#include "s3/s3_origin.hpp"

namespace mirrowpine_manifest::tool {

namespace {

std::string top_folder(std::string_view url) {
  const std::size_t slash = url.find('/');
  return slash == std::string_view::npos ? std::string() : std::string(url.substr(0, slash));
}

// The manifest at `manifest_url`, its catalogs and every object they
// describe, as relative URLs; a failure when any of them cannot be read.
Result<std::set<std::string>> referenced_urls(const DocumentSource& source,
                                              std::string_view manifest_url) {
  auto bytes = source.read_document(manifest_url);
  if (!bytes) return std::unexpected(bytes.error());
  auto reader = DistributionReader::from_bytes(source, *bytes);
  if (!reader) return std::unexpected(reader.error());
  std::set<std::string> urls{std::string(manifest_url)};
  if (manifest_url == MANIFEST_NAME) urls.insert(std::string(SIGNATURE_NAME));
  const auto* v2 = std::get_if<ManifestV2>(&reader->manifest());
  std::vector<std::string> problems;
  for (const std::string& namespace_ : reader->namespaces()) {
    if (v2 != nullptr) urls.insert(v2->catalog_url_or_default(namespace_));
    auto files = reader->files(namespace_, problems);
    if (!files) return std::unexpected(files.error());
    for (std::size_t i = 0; i < files->size(); ++i) urls.insert(files->object(i).url);
  }
  if (auto boot = reader->boot()) urls.insert(boot->url);
  return urls;
}

}  // namespace

Result<PruneCounts> prune_store(std::string_view url, const StorePruneSettings& settings) {
  auto location = s3::parse_location(url);
  if (!location) return std::unexpected(s3::tool_error_of(location.error(), EXIT_USAGE));
  auto config = s3::store_config_from_process(*location);
  if (!config) return std::unexpected(s3::tool_error_of(config.error()));
  const s3::ClientSettings client_settings{.exchange = s3::exchange_settings_of(settings.fetch)};
  s3::Client client(*config, client_settings);
  auto lease = s3::Lease::acquire(
      *config, client_settings, *location,
      {.lifetime = settings.lease_time,
       .wait = settings.wait,
       .on_wait = settings.on_wait,
       .stop = settings.fetch.stop});
  if (!lease) return std::unexpected(lease.error());
  const auto stopped = [&] { return settings.fetch.stop.stop_requested(); };
  auto store = s3::open_s3_origin(url, settings.fetch);
  if (!store) return std::unexpected(store.error());

  // Every key under the prefix, by its URL relative to the prefix.
  std::set<std::string> existing;
  auto listed = client.list(location->bucket, location->prefix,
                            [&](std::span<const s3::ListedObject> page) {
                              for (const s3::ListedObject& object : page) {
                                const std::string relative = object.key.substr(location->prefix.size());
                                if (!is_state_path(relative)) existing.insert(relative);
                              }
                              return true;
                            });
  if (!listed) return std::unexpected(s3::tool_error_of(listed.error()));
  if (stopped()) return fail(EXIT_STOPPED, "stopped");
  const std::vector<std::string> history = history_entries(existing);

  std::set<std::string> kept;
  std::set<std::string> folders;
  for (std::size_t i = 0; i <= history.size(); ++i) {
    if (stopped()) return fail(EXIT_STOPPED, "stopped");
    const bool current = i == history.size();
    const std::string manifest = current ? std::string(MANIFEST_NAME) : history[i];
    auto urls = referenced_urls((*store)->documents(), manifest);
    const bool keeping = current || i + settings.keep + 1 >= history.size();
    if (!urls) {
      if (keeping) return std::unexpected(urls.error());
      continue;  // a manifest about to go needs no reading, only its folders are lost
    }
    for (const std::string& referenced : *urls) folders.insert(top_folder(referenced));
    if (keeping) kept.merge(*urls);
  }
  folders.erase("");
  folders.erase(std::string(HISTORY_FOLDER));

  PruneCounts counts;
  std::vector<std::string> keys;
  for (std::size_t i = 0; i + settings.keep + 1 < history.size(); ++i) {
    keys.push_back(location->prefix + history[i]);
    ++counts.manifests;
  }
  for (const std::string& relative : existing) {
    if (kept.contains(relative) || !folders.contains(top_folder(relative))) continue;
    keys.push_back(location->prefix + relative);
    ++counts.files;
  }
  if (stopped()) return fail(EXIT_STOPPED, "stopped");
  if (auto still = (*lease)->check(); !still) return std::unexpected(still.error());
  auto removed = client.remove_many(location->bucket, keys);
  if (!removed) return std::unexpected(s3::tool_error_of(removed.error()));
  if (!removed->empty()) {
    const s3::DeleteFailure& first = removed->front();
    return fail(EXIT_WRITE_FAILED,
                fmt::format("{}: {} keys were not removed, the first {}: {} {}", location->url(),
                            removed->size(), first.key, first.code, first.message));
  }
  if (auto released = (*lease)->release(); !released) return std::unexpected(released.error());
  return counts;
}

}  // namespace mirrowpine_manifest::tool
