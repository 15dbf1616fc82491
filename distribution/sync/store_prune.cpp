// Pruning a distribution in object storage.
#include "sync/store_prune.hpp"

#include <fmt/format.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/kept_files.hpp"
#include "model/layout.hpp"
#include "model/references.hpp"
#include "s3/client.hpp"
#include "s3/lease.hpp"
#include "s3/s3_location.hpp"
#include "s3/s3_origin.hpp"

namespace mirrowpine_manifest::tool {

// Gathers every key to remove before removing one, so an error or a stop up to that point leaves
// the distribution as it was. The history listing feeds kept_files(), and its answer then sorts a
// second listing, of the whole prefix, into keys that stay and keys that go. Counts and the calls
// to `removing` are made while gathering, so they come before the removal itself and a dry run
// gives them too.
Result<PruneCounts> prune_store(std::string_view url, const StorePruneSettings& settings) {
  auto location = s3::parse_location(url);
  if (!location) return std::unexpected(s3::tool_error_of(location.error(), EXIT_USAGE));
  auto config = s3::store_config_from_process(*location, settings.fetch.store);
  if (!config) return std::unexpected(s3::tool_error_of(config.error()));
  const s3::ClientSettings client_settings{.exchange = s3::exchange_settings_of(settings.fetch)};
  s3::Client client(*config, client_settings);
  // A dry run writes nothing, so it takes no lease and keeps no push out.
  std::unique_ptr<s3::Lease> lease;
  if (!settings.dry_run) {
    auto acquired = s3::Lease::acquire(
        *config, client_settings, *location,
        {.lifetime = settings.lease_time,
         .wait = settings.wait,
         .on_wait = settings.on_wait,
         .stop = settings.fetch.stop});
    if (!acquired) return std::unexpected(acquired.error());
    lease = std::move(*acquired);
  }
  const auto removing = [&](const std::string& relative) {
    // The callback is optional, and calling an empty std::function would throw.
    if (settings.removing) settings.removing(relative);
  };
  const auto stopped = [&] { return settings.fetch.stop.stop_requested(); };
  // Opened once the lease is held, so that a real run reads its manifests while pushes are kept
  // out.
  auto store = s3::open_s3_origin(url, settings.fetch);
  if (!store) return std::unexpected(store.error());

  // The history entries under the prefix, then what the manifests keep.
  // list_distribution() gives only keys of the prefix asked for, each a
  // plain path under it, so what is removed below never lies outside it.
  std::set<std::string> history_files;
  // The closing slash keeps out keys whose names merely begin like the folder's.
  const std::string history_prefix = location->prefix + std::string(HISTORY_FOLDER) + "/";
  auto listed = s3::list_distribution(client, location->bucket, history_prefix,
                            [&](std::span<const s3::ListedObject> page) {
                              // Names are taken relative to the whole prefix, not to the history
                              // folder: under "app/", a key "app/x/1" becomes "x/1".
                              for (const s3::ListedObject& object : page)
                                history_files.insert(object.key.substr(location->prefix.size()));
                              return true;
                            });
  if (!listed) return std::unexpected(s3::tool_error_of(listed.error()));
  if (stopped()) return fail(EXIT_STOPPED, "stopped");
  const std::vector<std::string> history = history_entries(history_files);
  auto kept = kept_files((*store)->documents(), history, settings.keep);
  if (!kept) return std::unexpected(kept.error());
  if (stopped()) return fail(EXIT_STOPPED, "stopped");

  // Every other key under the prefix that no kept manifest references.
  PruneCounts counts;
  // Full keys, prefix included, as remove_many() needs them; `removing` is told the relative ones.
  std::vector<std::string> keys;
  for (std::size_t i = 0; i + settings.keep + 1 < history.size(); ++i) {
    keys.push_back(location->prefix + history[i]);
    removing(history[i]);
    ++counts.manifests;
  }
  listed = s3::list_distribution(client, location->bucket, location->prefix,
                       [&](std::span<const s3::ListedObject> page) {
                         for (const s3::ListedObject& object : page) {
                           const std::string_view relative =
                               std::string_view(object.key).substr(location->prefix.size());
                           if (is_state_path(relative) || !kept->removes(relative)) continue;
                           keys.push_back(object.key);
                           removing(std::string(relative));
                           ++counts.files;
                         }
                         // Returning false ends the listing early and leaves `keys` incomplete;
                         // the stop check after it returns before that partial list is used.
                         return !stopped();
                       });
  if (!listed) return std::unexpected(s3::tool_error_of(listed.error()));
  if (stopped()) return fail(EXIT_STOPPED, "stopped");
  // This must come before the lease is used: a dry run took none, and the pointer is null.
  if (settings.dry_run) return counts;
  // The listings may have taken long, so the lease is checked again right before the only step
  // that removes keys.
  if (auto still = lease->check(); !still) return std::unexpected(still.error());
  auto removed = client.remove_many(location->bucket, keys);
  if (!removed) return std::unexpected(s3::tool_error_of(removed.error()));
  // The call can succeed as a whole and still report single keys that failed; the others may be
  // gone by then.
  if (!removed->empty()) {
    const s3::DeleteFailure& first = removed->front();
    return fail(EXIT_WRITE_FAILED,
                fmt::format("{}: {} keys were not removed, the first {}: {} {}", location->url(),
                            removed->size(), first.key, first.code, first.message));
  }
  if (auto released = lease->release(); !released) return std::unexpected(released.error());
  return counts;
}

}  // namespace mirrowpine_manifest::tool
